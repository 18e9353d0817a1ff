#pragma once

#include <string>
#include <vector>

#include "serial/port_list.h"

namespace pkgflash::cli {

// Two names for one device are refused before anything starts: the text
// naming them as the operator gave them (`given`, the --port names). Empty
// when every name stands for its own device.
std::string SameDevice(const std::vector<std::string>& given, const serial::ResolvedPorts& resolved);

}  // namespace pkgflash::cli
