#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/avr/boot_client.h"

namespace pkgflash::tests::avr {

// A child process; its stdout can be read line by line.
class Child {
 public:
  ~Child();
  bool Spawn(const std::vector<std::string>& argv, std::string& error, bool capture_stdout = false);
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  void Signal(int signal);
  // The exit status, or nothing if it has not ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
};

// Runs a command to its end; the exit status, or -1 past `limit` (then killed).
int RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

struct PartInfo {
  std::string mcu;
  std::uint32_t boot_start;
  std::uint32_t page_size;
};
PartInfo Part(const std::string& mcu);
std::string FirmwarePath(const std::string& mcu, unsigned baud);

// pkgflash-avrsim with its cores, in a scratch folder of its own.
class AvrSim {
 public:
  AvrSim();
  ~AvrSim();
  bool Start(const std::string& mcu, unsigned baud, const std::vector<std::string>& cores,
             std::string& error, const std::vector<std::string>& extra = {});
  const std::string& port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // Resets every core (it takes effect within a slice of the simulation).
  void Reset();
  // Ends the simulation; its flash dumps and report can then be read.
  bool Stop(std::string& error);
  Bytes Flash(const std::string& core) const;
  const nlohmann::json& report() const { return report_; }
  const nlohmann::json& CoreReport(const std::string& core) const;
  // The bootloader as built, with `core`'s id in place, from its boot start on.
  Bytes BootSection(const std::string& core) const;

 private:
  Child child_;
  std::string dir_;
  std::string port_;
  std::string firmware_;
  nlohmann::json report_;
};

std::string IdHex(const std::string& core);
Bytes RandomBytes(std::size_t count, unsigned seed);
// An application that idles: "rjmp ." and then `count` - 2 random bytes.
Bytes IdleApplication(std::size_t count, unsigned seed);

}  // namespace pkgflash::tests::avr
