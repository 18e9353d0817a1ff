#pragma once

#include <string>
#include <vector>

namespace pkgflash::cli {

// The whole command line: `arguments` as the process got them (the program's
// name first, in UTF-8), parsed, run, a failure printed once; returns the
// exit status.
int RunCommandLine(std::vector<std::string> arguments);

}  // namespace pkgflash::cli
