#pragma once

#include <string>

#include "package/package_loader.h"

namespace pkgflash::cli {

// A failed load on the command line: the window's text, then one line in
// English with the file and the exact reason.
void PrintLoadFailure(const std::string& path, LoadResult result, const LoadDetail& detail);

}  // namespace pkgflash::cli
