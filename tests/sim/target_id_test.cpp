/*
 * Checks that ParseTargetIdText reads exactly 32 hex digits, in either case, as the id's bytes,
 * and reads any other text of at most 16 ASCII characters as those bytes padded with zeros. Longer
 * text, a tab and non-ASCII bytes are all refused.
 */
#include "sim/target_id.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pkgflash::sim::ParseTargetIdText;
using pkgflash::sim::TargetId;
using pkgflash::sim::TargetIdHex;

TEST(TargetIdText, HexDigitsOrShortAsciiText) {
  struct Case {
    std::string text;
    bool valid;
    std::string hex;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", true, "000102030405060708090a0b0c0d0e0f"},
      {"A0B1C2D3E4F5A6B7C8D9EAFB0C1D2E3F", true, "a0b1c2d3e4f5a6b7c8d9eafb0c1d2e3f"},
      {"MOTOR", true, "4d4f544f520000000000000000000000"},
      {"0123456789abcdef", true, "30313233343536373839616263646566"},  // 16 characters: text
      {"ABCDEFGHIJKLMNOP", true, "4142434445464748494a4b4c4d4e4f50"},
      {"ABCDEFGHIJKLMNOPQ", false, ""},                  // 17 characters
      {"000102030405060708090a0b0c0d0e0g", false, ""},   // 32 characters, one not hex
      {"000102030405060708090a0b0c0d0e0", false, ""},    // 31 hex digits
      {"", true, "00000000000000000000000000000000"},
      {"tab\there", false, ""},
      {"\xD0\x9C\xD0\xA2", false, ""},                    // not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = ParseTargetIdText(c.text);
    // ASSERT rather than EXPECT, so that a case accepted by mistake is not also checked against an
    // empty hex string.
    ASSERT_EQ(id.has_value(), c.valid);
    if (id) {
      EXPECT_EQ(TargetIdHex(*id), c.hex);
    }
  }
}

}  // namespace
