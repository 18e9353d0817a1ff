#include "cli/report_error.h"

#include <cstdio>

namespace pkgflash::cli {

void ReportError(const Error& error, const std::string& command, const std::string& line_prefix) {
  const char* lead = line_prefix.c_str();
  if (!error.notice.empty()) std::fprintf(stderr, "%s%s\n", lead, error.notice.c_str());
  if (!error.message.empty()) {
    const std::string prefix =
        error.kind == ErrorKind::Usage && !command.empty() ? "pkgflash " + command + ": " : "pkgflash: ";
    const std::string about = error.context.empty() ? std::string() : error.context + ": ";
    std::fprintf(stderr, "%s%s%s%s\n", lead, prefix.c_str(), about.c_str(), error.message.c_str());
  }
  if (!error.hint.empty()) std::fprintf(stderr, "%spkgflash: %s\n", lead, error.hint.c_str());
}

}  // namespace pkgflash::cli
