// The port's checks on Windows: whether the COM name is a port of the
// machine (and its driver's device object), and whether another program
// holds it. Windows has no file modes for ports nor latency timers the tool
// can read.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>

#include "doctor/port_checks.h"
#include "serial/port_list.h"
#include "serial/win32_text.h"

namespace pkgflash::doctor {
namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

std::vector<Check> CheckPort(const std::string& given, const std::string& path, const MachineView& /*machine*/) {
  std::string name = path;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  const std::vector<serial::PortInfo> ports = serial::ListPorts();
  const auto listed = std::find_if(ports.begin(), ports.end(),
                                   [&](const serial::PortInfo& port) { return Upper(port.device) == Upper(name); });
  Check exists{"exists", listed != ports.end(), {}, std::nullopt};
  if (!exists.ok) {
    std::string known;
    for (const serial::PortInfo& port : ports) known += (known.empty() ? "" : ", ") + port.device;
    exists.detail = given + ": not a port of this machine" +
                    (known.empty() ? std::string("; it has none") : "; its ports are " + known);
    exists.hint = "check that the adapter is plugged in and its driver installed (Device Manager, Ports (COM & LPT))";
    return {exists};
  }
  exists.detail = listed->device + "; driver's device " + listed->driver;

  Check in_use{"in-use", true, {}, std::nullopt};
  const std::string device_path = "\\\\.\\" + listed->device;
  HANDLE handle = CreateFileA(device_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    in_use.ok = false;
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      in_use.detail = listed->device + ": another program holds it";
      in_use.hint = "close the program that has the port open (a terminal program, another pkgflash), then run "
                    "the doctor again";
    } else {
      in_use.detail = listed->device + ": cannot be opened: " + serial::SystemReason(error);
      in_use.hint = "unplug the adapter and plug it in again; check its driver in Device Manager";
    }
  } else {
    in_use.detail = listed->device + ": no other program holds it";
    if (CloseHandle(handle) == 0) {
      // Only opened to look; nothing depends on closing it.
    }
  }
  return {exists, in_use};
}

}  // namespace pkgflash::doctor
