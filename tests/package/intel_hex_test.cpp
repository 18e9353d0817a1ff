#include "package/intel_hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkgflash {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct HexCase {
  const char* name;
  std::string text;
  Bytes image;        // when it parses
  std::string error;  // otherwise
};

std::vector<HexCase> HexCases() {
  const std::string end = ":00000001FF\n";
  Bytes linear(0x10001, 0xFF);
  linear[0] = 0x66;
  linear[0x10000] = 0x55;
  Bytes segment(0x10011, 0xFF);
  segment[0x10010] = 0x99;
  return {
      {"one data record", ":03000000010203F7\n" + end, {1, 2, 3}, ""},
      {"CRLF line ends, blank lines, small letters",
       "\r\n:03000000aabbcccc\r\n\r\n:00000001ff\r\n", {0xAA, 0xBB, 0xCC}, ""},
      {"no line end after the end record", ":03000000010203F7\n:00000001FF", {1, 2, 3}, ""},
      {"gap filled with 0xFF, from address 0", ":0100030042BA\n" + end, {0xFF, 0xFF, 0xFF, 0x42}, ""},
      {"records out of order", ":0100020022DB\n:020000001100ED\n" + end, {0x11, 0x00, 0x22}, ""},
      {"extended segment address: segment * 16 + offset",
       ":020000021000EC\n:010010009956\n" + end, segment, ""},
      {"extended linear address, then back to 0",
       ":020000040001F9\n:0100000055AA\n:020000040000FA\n:010000006699\n" + end, linear, ""},
      {"empty image", end, {}, ""},
      {"start addresses are ignored", ":0400000300001234B3\n:0400000500001234B1\n" + end, {}, ""},
      {"nothing after the end record is read", end + "garbage\n", {}, ""},
      {"bad checksum", ":03000000010203F8\n" + end, {}, "t.hex:1: checksum mismatch"},
      {"overlap", ":03000000010203F7\n:0100020055A8\n" + end, {},
       "t.hex:2: data at 0x0002 overlaps earlier data"},
      {"missing end record", ":03000000010203F7\n", {}, "t.hex: no end-of-file record (type 01)"},
      {"line without colon", ":03000000010203F7\n03000000010203F7\n" + end, {},
       "t.hex:2: a record must begin with ':'"},
      {"not a hex digit", ":0300000001020G07\n" + end, {}, "t.hex:1: \"0G\" is not a hex byte"},
      {"odd number of digits", ":03000000010203F\n" + end, {}, "t.hex:1: odd number of hex digits"},
      {"byte count disagrees", ":04000000010203F6\n" + end, {},
       "t.hex:1: byte count 4 does not match the record's 3 data bytes"},
      {"too short", ":000000\n" + end, {}, "t.hex:1: record too short"},
      {"unknown record type", ":00000006FA\n" + end, {}, "t.hex:1: unknown record type 0x06"},
      {"end record with data", ":01000001AA54\n", {}, "t.hex:1: end-of-file record with data"},
      {"address record of wrong length", ":0100000401FA\n" + end, {},
       "t.hex:1: address record must hold 2 bytes"},
      {"beyond 500000 bytes", ":020000040008F2\n:01000000AA55\n" + end, {},
       "t.hex:2: data at 0x80000 lies beyond the 500000 bytes an image may hold"},
      {"record crossing a 64 KiB segment", ":02FFFF000102FD\n" + end, {},
       "t.hex:1: data runs past the end of its 64 KiB segment"},
  };
}

TEST(IntelHex, ParsesRecordsAndRefusesBrokenOnes) {
  for (const HexCase& c : HexCases()) {
    SCOPED_TRACE(c.name);
    const auto image = ParseIntelHex(c.text, "t.hex");
    if (c.error.empty()) {
      ASSERT_TRUE(image.ok()) << image.error().message;
      EXPECT_EQ(*image, c.image);
    } else {
      ASSERT_FALSE(image.ok());
      EXPECT_EQ(image.error().message, c.error);
    }
  }
}

TEST(IntelHex, RecognisesHexText) {
  EXPECT_TRUE(LooksLikeIntelHex(":00000001FF\n"));
  EXPECT_TRUE(LooksLikeIntelHex("\r\n  :0300000001020307\r\n"));
  EXPECT_TRUE(LooksLikeIntelHex(":broken but text\n")) << "text that starts like HEX gets HEX's errors";
  EXPECT_FALSE(LooksLikeIntelHex(""));
  EXPECT_FALSE(LooksLikeIntelHex("0300000001020307\n"));
  EXPECT_FALSE(LooksLikeIntelHex(std::string(":\x00\x01\xFF", 4)));
  EXPECT_FALSE(LooksLikeIntelHex("\x0C\x94\x34\x00"));  // a typical AVR vector table
}

}  // namespace
}  // namespace pkgflash
