/*
 * Checks and describes the option values that `program` and `station` share: the line rates come
 * from serial::kLineRates, the wait is a bounded decimal number of seconds, and the skip flag is
 * added to whichever command is passed in.
 */
#include "cli/run_options.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "serial/port.h"

namespace pkgflash::cli {
namespace {

// One day in seconds, 86400; WaitSeconds refuses any longer wait.
constexpr double kLongestWaitSeconds = 24 * 60 * 60;

}  // namespace

std::string SupportedRatesText() {
  std::string text;
  for (const serial::LineRate& rate : serial::kLineRates) {
    text += (text.empty() ? "" : ", ") + std::to_string(rate.baud);
  }
  return text;
}

bool IsSupportedRate(const std::string& text) {
  // At most nine digits keeps std::stol within range, so a long string of digits is refused
  // instead of throwing; a sign, space or point is refused too.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long rate = std::stol(text);
  return std::any_of(std::begin(serial::kLineRates), std::end(serial::kLineRates),
                     [rate](const serial::LineRate& line_rate) { return line_rate.baud == rate; });
}

std::optional<double> WaitSeconds(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod must consume the whole text, so "1.2.3" stops at its second point and is refused; "0"
  // and "0.0" parse but fail the test for above 0.
  if (end != text.c_str() + text.size() || !(seconds > 0) || seconds > kLongestWaitSeconds) {
    return std::nullopt;
  }
  return seconds;
}

void AddSkipUnchangedFlag(CLI::App& command, bool& skip) {
  command.add_flag("--skip-unchanged", skip,
                   "first ask each controller whose bootloader has the 32-bit image check whether its "
                   "flash already holds the entry's image (as this product would be sent it), and send "
                   "nothing for an entry that does: its record says \"skipped\": true. A check that "
                   "fails or goes unanswered programs the entry as usual; controllers without the check "
                   "are always programmed");
}

}  // namespace pkgflash::cli
