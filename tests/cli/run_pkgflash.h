#pragma once

#include <string>
#include <vector>

namespace pkgflash::test {

struct ProcessResult {
  int exit_status = -1;  // -1 if the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the built `pkgflash` with `arguments`, no standard input, and waits for it.
ProcessResult RunPkgflash(const std::vector<std::string>& arguments);

}  // namespace pkgflash::test
