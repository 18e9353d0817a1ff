#include "package/target_id_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkgflash {
namespace {

TEST(TargetIdText, HexDigitsOrShortText) {
  struct Case {
    std::string text;
    std::string hex;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeeff"},
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"CPU", "43505500000000000000000000000000"},
      {"0123456789abcdef", "30313233343536373839616263646566"},  // 16 characters: a text
      {"", ""},  // an empty target id is refused, not taken for 16 zero bytes
      {"0123456789abcdef0123456789abcdeg", ""},  // 32 characters, not all hex
      {"0123456789abcdef0123456789abcde", ""},   // 31 hex digits
      {"seventeen chars!!", ""},
      {"tab\there", ""},
      {"Процессор", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = ParseTargetId(c.text);
    if (c.hex.empty()) {
      EXPECT_FALSE(id.ok());
    } else {
      ASSERT_TRUE(id.ok()) << id.error().message;
      EXPECT_EQ(TargetIdHex(*id), c.hex);
    }
  }
}

}  // namespace
}  // namespace pkgflash
