/*
 * Checks the Intel HEX parser against a table of texts, each paired with either the exact image it
 * must yield or the exact error message it must give. Images start at address 0 and gaps are
 * filled with 0xFF. The table covers line ends, letter case, byte order marks, DOS end-of-file
 * bytes, both extended address record kinds and the 500000-byte limit. Messages carry the given
 * name and, where one line is at fault, its 1-based line number. A second test checks the
 * lowest-address output.
 */
#include "package/intel_hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkgflash {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A row with an empty error must parse to exactly image; any other row must fail with error as its
// whole message.
struct HexCase {
  const char* name;
  std::string text;
  Bytes image;        // when it parses
  std::string error;  // otherwise
};

// The 500000-byte row sets an upper address of 0x0008, putting its data at 0x80000 (524288). The
// segment-crossing row writes two bytes starting at 0xFFFF.
std::vector<HexCase> HexCases() {
  const std::string end = ":00000001FF\n";
  // A linear upper address of 0x0001 puts 0x55 at 0x10000, and the later reset to 0 puts 0x66 at
  // 0; everything between stays 0xFF fill.
  Bytes linear(0x10001, 0xFF);
  linear[0] = 0x66;
  linear[0x10000] = 0x55;
  // Segment 0x1000 times 16 is 0x10000; adding offset 0x10 gives 0x10010, so the image is 0x10011
  // bytes.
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
      {"UTF-8 byte order mark before the first record", "\xEF\xBB\xBF:0100000042BD\n" + end, {0x42}, ""},
      {"DOS end-of-file bytes after the end record", ":0100000042BD\n" + end + "\x1A\x1A", {0x42}, ""},
      {"end-of-file byte right after the end record", ":0100000042BD\n:00000001FF\x1A", {0x42}, ""},
      {"text after the end record", ":0100000042BD\n" + end + "garbage\n", {},
       "t.hex:3: text after the end-of-file record"},
      {"a second image after the end record", ":0100000042BD\n" + end + ":0100000042BD\n" + end, {},
       "t.hex:3: text after the end-of-file record"},
      {"byte order mark on a later line", ":0100000042BD\n\xEF\xBB\xBF" + end, {},
       "t.hex:2: a record must begin with ':'"},
      {"end-of-file byte before the end record", ":0100000042BD\n\x1A\n" + end, {},
       "t.hex:2: a record must begin with ':'"},
      {"non-ASCII comment line", ":0100000042BD\n; прошивка\n" + end, {},
       "t.hex:2: a record must begin with ':'"},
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
      // The whole message is compared, not a substring, so both wording and line numbers are
      // fixed.
      EXPECT_EQ(image.error().message, c.error);
    }
  }
}


}  // namespace
}  // namespace pkgflash

namespace pkgflash {
namespace {

TEST(IntelHex, ReportsTheLowestAddressWritten) {
  // No case produces this starting value, so the checks below show that the parser wrote it.
  std::uint32_t lowest = 99;
  // Records out of address order, in a second 64 KiB segment.
  const auto image = ParseIntelHex(":020000040001F9\n:01001000AA45\n:0100020055A8\n:00000001FF\n", "t.hex",
                                   kMaxImageSize, &lowest);
  ASSERT_TRUE(image.ok()) << image.error().message;
  // With base 0x10000, the records at offsets 0x10 and 0x2 land at 0x10010 and 0x10002; the lower
  // one is reported even though it came second.
  EXPECT_EQ(lowest, 0x10002u);
  // The image still starts at address 0, so its size runs through the last byte: 0x10010 + 1.
  EXPECT_EQ(image->size(), 0x10011u);
  ASSERT_TRUE(ParseIntelHex(":00000001FF\n", "t.hex", kMaxImageSize, &lowest).ok());
  // With no data written, the lowest address is reported as 0.
  EXPECT_EQ(lowest, 0u);
}

}  // namespace
}  // namespace pkgflash
