/*
 * Writes a failed load to stderr: the result's general message, then a path-and-reason line only
 * when the detail gives a reason.
 */
#include "cli/load_failure.h"

#include <cstdio>

namespace pkgflash::cli {

void PrintLoadFailure(const std::string& path, LoadResult result, const LoadDetail& detail) {
  const std::string message{LoadFailureMessage(result)};
  std::fprintf(stderr, "%s\n", message.c_str());
  if (!detail.reason.empty()) std::fprintf(stderr, "pkgflash: %s: %s\n", path.c_str(), detail.reason.c_str());
}

}  // namespace pkgflash::cli
