#pragma once

#include <string>

#include "error/error.h"

namespace pkgflash::cli {

// A failure on stderr: the window's text first where it has one, then the
// sentence, then what to do about it. A usage error names the command whose
// arguments are wrong; any other names what it is about. `line_prefix` starts
// every line (the port's name when several products run at once).
void ReportError(const Error& error, const std::string& command, const std::string& line_prefix = {});

}  // namespace pkgflash::cli
