#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pkgflash::report {

// Milliseconds since 1970-01-01T00:00:00Z.
using UtcMillis = std::int64_t;

// A record's `time` ("2026-12-16T17:23:23.123Z"), or an option's: a date
// ("2026-12-16"), or a date and a time to the minute, second or millisecond,
// with or without the final "Z" (always UTC). Nothing else is taken.
std::optional<UtcMillis> ParseUtcTime(std::string_view text);

// True when `text` names a day alone: "--until 2026-12-16" means to the end
// of that day.
bool IsDateOnly(std::string_view text);

// "2026-12-16T17:00Z"-style text of a time, to the minute, for charts.
std::string UtcMinuteText(UtcMillis time);

}  // namespace pkgflash::report
