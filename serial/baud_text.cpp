#include <climits>

#include "serial/port.h"

namespace pkgflash::serial {

long ParseBaudText(const std::string& baud_text) {
  std::size_t i = 0;
  const std::size_t n = baud_text.size();
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (i < n && is_space(baud_text[i])) ++i;
  bool negative = false;
  if (i < n && (baud_text[i] == '+' || baud_text[i] == '-')) {
    negative = baud_text[i] == '-';
    ++i;
  }
  // A typed run of digits can be longer than any rate: hold at the limit rather
  // than overflow. No platform sets such a rate, so the open still fails.
  long value = 0;
  for (; i < n && baud_text[i] >= '0' && baud_text[i] <= '9'; ++i) {
    const int digit = baud_text[i] - '0';
    if (negative) {
      value = value < (LONG_MIN + digit) / 10 ? LONG_MIN : value * 10 - digit;
    } else {
      value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
    }
  }
  return value;
}

}  // namespace pkgflash::serial
