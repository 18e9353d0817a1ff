#pragma once

#include <string>
#include <vector>

#include "error/error.h"

namespace pkgflash::cli {

// Two names for one device would program one product twice at once: refused
// before anything starts. `given` are the --port names, `ports` what each
// resolved to. Empty when every name stands for its own device.
std::string SameDevice(const std::vector<std::string>& given, const std::vector<Expected<std::string>>& ports);

}  // namespace pkgflash::cli
