#pragma once

#include <string>

namespace pkgflash::serial {

// The device path for a port name: a name with '/' is a path as it stands;
// "COMn" (n from 1) is /dev/ttyS(n-1), the n-th serial port; any other name
// is looked up in /dev.
std::string PosixPortPath(const std::string& port_name);

}  // namespace pkgflash::serial
