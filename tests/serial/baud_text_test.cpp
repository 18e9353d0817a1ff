/*
 * Checks that ParseBaudText reads a leading decimal number: leading blanks skipped, one optional
 * sign, digits up to the first non-digit, zero when no digit follows, and LONG_MAX or LONG_MIN on
 * overflow.
 */
#include <gtest/gtest.h>

#include <climits>

#include "serial/port.h"

namespace pkgflash::serial {
namespace {

TEST(ParseBaudText, DecimalPrefix) {
  const struct {
    const char* text;
    long value;
  } cases[] = {
      {"38400", 38400},   {"115200", 115200},  {"1200", 1200},     {"  \t9600", 9600},
      {"+19200", 19200},  {"-9600", -9600},    {"57600 baud", 57600}, {"96x00", 96},
      {"", 0},            {"abc", 0},          {"+", 0},           {" - 5", 0},
      {"0038400", 38400}, {"99999999999999999999999", LONG_MAX},
      {"-99999999999999999999999", LONG_MIN},
  };
  for (const auto& c : cases) {
    // The quoted text marks failing cases apart; for example " - 5" gives 0 because the space
    // after the sign comes before any digit.
    EXPECT_EQ(ParseBaudText(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace pkgflash::serial
