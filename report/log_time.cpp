/*
 * Converts between the text forms of UTC times in run logs and options and milliseconds since the
 * epoch, with integer calendar arithmetic only. ParseUtcTime checks each digit group and separator
 * at fixed offsets, checks the day against the month's length and turns the date into days with
 * DaysFromCivil; UtcMinuteText goes back through CivilFromDays. Both day functions count years
 * from March, so the leap day is the last day of a year and needs no special case.
 */
#include "report/log_time.h"

#include <cstdio>

namespace pkgflash::report {
namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years, the calendar's full cycle of 146097 days; subtracting 399 first makes the
  // division round down for negative years. For the epoch: year becomes 1969, era 4, year_of_era
  // 369, day_of_year 306, day_of_era 135080, and 4 * 146097 + 135080 - 719468 is 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  // Rounds the era down for days before the shifted origin, as DaysFromCivil does for years.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

// `count` decimal digits at `at`, or nothing.
std::optional<unsigned> Digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

bool IsLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool IsDateOnly(std::string_view text) { return text.size() == 10 && ParseUtcTime(text).has_value(); }

std::optional<UtcMillis> ParseUtcTime(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const auto year = Digits(text, 0, 4);
  const auto month = Digits(text, 5, 2);
  const auto day = Digits(text, 8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  // The month is checked first, so DaysInMonth never indexes its table out of range.
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month)) return std::nullopt;
  unsigned hour = 0, minute = 0, second = 0, milli = 0;
  if (text.size() > 10) {
    const auto h = Digits(text, 11, 2);
    const auto m = Digits(text, 14, 2);
    // Each further part is read only when the text runs past the one before, and the millisecond
    // form must end at exactly 23 characters once any Z is dropped.
    if (text[10] != 'T' || !h || !m || text.size() < 16 || text[13] != ':' || *h > 23 || *m > 59) return std::nullopt;
    hour = *h;
    minute = *m;
    if (text.size() > 16) {
      const auto s = Digits(text, 17, 2);
      if (text[16] != ':' || !s || *s > 59 || text.size() < 19) return std::nullopt;
      second = *s;
      if (text.size() > 19) {
        const auto ms = Digits(text, 20, 3);
        if (text[19] != '.' || !ms || text.size() != 23) return std::nullopt;
        milli = *ms;
      }
    }
  }
  const std::int64_t days = DaysFromCivil(*year, *month, *day);
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milli;
}

std::string UtcMinuteText(UtcMillis time) {
  std::int64_t days = time / 86400000;
  std::int64_t rest = time % 86400000;
  // Integer division truncates toward zero, so a negative time is moved down one whole day: -1
  // gives days -1 and rest 86399999, the last minute of the day before the epoch.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lldZ", static_cast<long long>(year), month, day,
                static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60));
  return text;
}

}  // namespace pkgflash::report
