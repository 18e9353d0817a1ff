#include "serial/posix_port_path.h"

namespace pkgflash::serial {

namespace {

// The n of "COMn", or 0 when the name is not of that form.
long ComNumber(const std::string& port_name) {
  const std::string prefix = "COM";
  if (port_name.size() <= prefix.size() || port_name.compare(0, prefix.size(), prefix) != 0) {
    return 0;
  }
  // Nine digits at most keep the number in range; no machine has more ports.
  if (port_name.size() - prefix.size() > 9) return 0;
  long number = 0;
  for (std::size_t i = prefix.size(); i < port_name.size(); ++i) {
    const char c = port_name[i];
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number;
}

}  // namespace

std::string PosixPortPath(const std::string& port_name) {
  if (port_name.find('/') != std::string::npos) return port_name;
  const long number = ComNumber(port_name);
  if (number >= 1) return "/dev/ttyS" + std::to_string(number - 1);
  return "/dev/" + port_name;
}

}  // namespace pkgflash::serial
