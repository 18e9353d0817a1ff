#include "cli/report_error.h"

#include <cstdio>

#include "package/printable_text.h"

namespace pkgflash::cli {

void ReportError(const Error& error, const std::string& command, const std::string& line_prefix) {
  // Paths, port names, descriptions and bytes from files end up in these texts.
  const std::string printable_prefix = PrintableText(line_prefix);
  const char* lead = printable_prefix.c_str();
  // The command line speaks English only: `notice`, the window's Russian
  // text for the same failure, is the window's.
  if (!error.message.empty()) {
    const std::string prefix =
        error.kind == ErrorKind::Usage && !command.empty() ? "pkgflash " + command + ": " : "pkgflash: ";
    const std::string about = error.context.empty() ? std::string() : error.context + ": ";
    std::fprintf(stderr, "%s%s\n", lead, PrintableText(prefix + about + error.message).c_str());
  }
  if (!error.hint.empty()) {
    // A hint may span lines: each line is kept, what is in it escaped.
    std::string hint;
    std::size_t from = 0;
    for (std::size_t nl; (nl = error.hint.find('\n', from)) != std::string::npos; from = nl + 1) {
      hint += PrintableText(error.hint.substr(from, nl - from)) + "\n";
    }
    hint += PrintableText(error.hint.substr(from));
    // How to get help with the arguments stands alone, as the parser's own does.
    const char* from_tool = error.kind == ErrorKind::Usage ? "" : "pkgflash: ";
    std::fprintf(stderr, "%s%s%s\n", lead, from_tool, hint.c_str());
  }
}

}  // namespace pkgflash::cli
