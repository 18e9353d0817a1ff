#pragma once

// The built `pkgflash` run by the tests' process runner (tests/support).

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pkgflash::test {

inline const std::string kPkgflash = PKGFLASH_EXECUTABLE;

// Runs `pkgflash` with `arguments`, no standard input, and waits for it.
inline ProcessResult RunPkgflash(const std::vector<std::string>& arguments) {
  return Run(kPkgflash, arguments);
}

}  // namespace pkgflash::test
