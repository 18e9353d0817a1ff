#pragma once

#include <chrono>
#include <string>

namespace pkgflash::runlog {

// `time` as UTC ISO 8601 with milliseconds, e.g. "2026-12-16T17:23:23.123Z";
// the part below a millisecond is cut, not rounded.
std::string UtcTimeText(std::chrono::system_clock::time_point time);

}  // namespace pkgflash::runlog
