#pragma once

#include <memory>

#include "serial/port.h"

namespace pkgflash::serial {

// The real serial port. One backend file per platform implements it
// (serial_posix.cpp, serial_win32.cpp), chosen by CMake.
class SerialLink final : public Port {
 public:
  SerialLink();
  ~SerialLink() override;
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  OpenResult OpenPort(const std::string& port_name, const std::string& baud_text) override;
  IoResult WriteAll(const std::uint8_t* bytes, std::uint16_t count) override;
  IoResult ReadAvailable(std::uint8_t* buffer) override;
  bool WaitReadable(std::chrono::milliseconds limit) override;
  void ClosePort() override;
  bool IsOpen() const override;
  int ReadinessDescriptor() const override;
  std::chrono::microseconds QueuedTime() const override;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace pkgflash::serial
