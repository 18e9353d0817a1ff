#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/boot_client.h"
#include "tests/support/child_process.h"

namespace pkgflash::tests::avr {

// The tests speak to the bootloader through the tests' own client.
using namespace ::boot_client;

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
  std::unique_ptr<test::ChildProcess> child_;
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
