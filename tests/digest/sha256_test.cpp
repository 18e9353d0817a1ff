/*
 * Checks Sha256Hex against three fixed input and digest pairs: empty input, a three-byte string,
 * and a million repeated bytes that span many 64-byte blocks.
 */
#include "digest/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkgflash {
namespace {

// Published test vectors; the same on either backend (libcrypto, CNG).
TEST(Sha256Hex, KnownVectors) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The text is copied byte for byte into the vector form Sha256Hex takes.
    const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    // The failure message gives the size rather than the input, since one input is a million
    // characters long.
    EXPECT_EQ(Sha256Hex(bytes), c.digest) << c.input.size() << " bytes";
  }
}

}  // namespace
}  // namespace pkgflash
