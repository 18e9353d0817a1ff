#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace pkgflash::cli {

// The values that `program` and `station` take alike.

// "1200, 2400, ..." for messages and --help.
std::string SupportedRatesText();
// A whole decimal number among the supported rates (--baud); nothing is rounded.
bool IsSupportedRate(const std::string& text);
// Seconds above 0 and at most a day (--wait); nothing for anything else.
std::optional<double> WaitSeconds(const std::string& text);
// --skip-unchanged: an entry whose controller's flash already holds its
// image is not sent again.
void AddSkipUnchangedFlag(CLI::App& command, bool& skip);

}  // namespace pkgflash::cli
