/*
 * Tests how serial-number field texts of the form pool:entry:address:format are parsed, how each
 * format encodes a value, and how fields are checked against a package and staged into its images.
 * Each test parses text with ParseSerialField, then passes the fields to CheckFields,
 * CheckValueFits or StageSerials, using packages built with run::testing::AddEntry. Entry numbers
 * in the text count from one, but the parsed entry and the image indices count from zero.
 */
#include "serials/serial_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/run/run_fixture.h"

namespace pkgflash::serials {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One format's text, a sample value, the exact bytes that value must encode to, and the largest
// value the format can hold.
struct FormatCase {
  const char* format;
  std::uint64_t value;
  Bytes bytes;
  std::uint64_t max;
};

// dec:N pads with zeros to N digits, and its largest value is N nines. hex:N writes uppercase
// digits, and its largest value is 16^N - 1; for example, hex:3 gives 0xFFF and writes 0xA as
// "00A".
TEST(SerialFormat, EachFormatWritesItsBytesAndKnowsItsLargestValue) {
  const std::vector<FormatCase> cases = {
      {"u16le", 0x1234, {0x34, 0x12}, 0xFFFF},
      {"u16be", 0x1234, {0x12, 0x34}, 0xFFFF},
      {"u32le", 0x01020304, {0x04, 0x03, 0x02, 0x01}, 0xFFFFFFFF},
      {"u32be", 0x01020304, {0x01, 0x02, 0x03, 0x04}, 0xFFFFFFFF},
      {"u64le", 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}, UINT64_MAX},
      {"u64be", 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}, UINT64_MAX},
      {"dec:6", 4711, {'0', '0', '4', '7', '1', '1'}, 999999},
      {"dec:20", UINT64_MAX, Bytes(std::begin("18446744073709551615"), std::end("18446744073709551615") - 1),
       UINT64_MAX},
      {"hex:4", 0xBEEF, {'B', 'E', 'E', 'F'}, 0xFFFF},
      {"hex:3", 0xA, {'0', '0', 'A'}, 0xFFF},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    // The fixed prefix "sn:1:0:" pins the pool, entry and address, so only the format varies from
    // case to case.
    const Expected<SerialField> field = ParseSerialField(std::string("sn:1:0:") + c.format);
    ASSERT_TRUE(field) << field.error().message;
    EXPECT_EQ(field->format.text(), c.format);
    EXPECT_EQ(field->format.max_value(), c.max);
    EXPECT_EQ(EncodeValue(field->format, c.value), c.bytes);
  }
}

TEST(SerialField, ReadsPoolEntryFromOneAndDecimalOrHexAddress) {
  // Entry 2 in the text is stored as index 1, and the "0x" prefix makes the address hexadecimal.
  const Expected<SerialField> hex = ParseSerialField("mac:2:0x1F00:hex:12");
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->pool, "mac");
  EXPECT_EQ(hex->entry, 1);
  EXPECT_EQ(hex->address, 0x1F00u);
  EXPECT_EQ(hex->format.length(), 12u);
  const Expected<SerialField> dec = ParseSerialField("sn:1:499996:u32be");
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->address, 499996u);
}

TEST(SerialField, RefusesWhatIsNotAField) {
  // Each text must be refused as a Usage error whose message quotes it. The cases include too few
  // or too many parts, an empty pool, entry 0, 17 or a non-number, a negative or bare "0x"
  // address, address 500000, digits mixed with letters without a prefix, and unknown or
  // zero-length formats.
  for (const char* text : {"sn:1:0", "sn:1:0:u32le:x", ":1:0:u32le", "sn:0:0:u32le", "sn:17:0:u32le",
                           "sn:x:0:u32le", "sn:1:-1:u32le", "sn:1:0x:u32le", "sn:1:500000:u16le",
                           "sn:1:12ab:u16le", "sn:1:0:u24le", "sn:1:0:dec:0", "sn:1:0:hex:", "sn:1:0:oct:4"}) {
    SCOPED_TRACE(text);
    const Expected<SerialField> field = ParseSerialField(text);
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().kind, ErrorKind::Usage);
    EXPECT_NE(field.error().message.find(text), std::string::npos) << field.error().message;
  }
}

// Dereferences each result without checking it, so callers may pass only texts that parse.
std::vector<SerialField> Fields(const std::vector<std::string>& texts) {
  std::vector<SerialField> fields;
  for (const std::string& text : texts) fields.push_back(*ParseSerialField(text));
  return fields;
}

TEST(SerialField, PackageRefusesAMissingEntryAFieldPastTheLimitAndOverlaps) {
  FirmwarePackage package;
  run::testing::AddEntry(package, {300, 1, "a"});
  run::testing::AddEntry(package, {300, 2, "b"});
  struct Case {
    std::vector<std::string> fields;
    const char* says;  // empty: taken
  };
  // Overlap means shared bytes. u32le at 0 covers bytes 0–3, so u16le at 3 collides, while one at
  // 4 does not. hex:11 at 0 ends at byte 10, where dec:8 at 10 begins. 499997 + 4 runs past the
  // image limit.
  const std::vector<Case> cases = {
      {{"sn:1:0:u32le", "mac:2:0:hex:12"}, ""},
      {{"sn:1:0:u32le", "mac:1:4:u16le"}, ""},     // side by side
      {{"sn:1:0:u32le", "sn:2:0:u32le"}, ""},      // one pool in two entries
      {{"sn:3:0:u32le"}, "no entry 3"},
      {{"sn:1:499997:u32le"}, "past the image limit"},
      {{"sn:1:0:u32le", "mac:1:3:u16le"}, "overlap"},
      {{"sn:2:10:dec:8", "mac:2:0:hex:11"}, "overlap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.back());
    const Status checked = CheckFields(Fields(c.fields), package);
    if (std::string(c.says).empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, ErrorKind::Usage);
      EXPECT_NE(checked.error().message.find(c.says), std::string::npos) << checked.error().message;
    }
  }
}

TEST(SerialField, ValueTooLargeForAFieldOfItsPoolIsRefused) {
  // A pool's value must fit every field of that pool. Here the sn fields are u32le and dec:4, so
  // dec:4's 9999 is the bound for sn, and the refusal of 10000 names it.
  const std::vector<SerialField> fields = Fields({"sn:1:0:u32le", "sn:2:0:dec:4", "mac:1:8:u16le"});
  EXPECT_TRUE(CheckValueFits(fields, "sn", 9999));
  const Status refused = CheckValueFits(fields, "sn", 10000);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("dec:4"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(CheckValueFits(fields, "mac", 0xFFFF));
  EXPECT_FALSE(CheckValueFits(fields, "mac", 0x10000));
}

TEST(SerialStaging, ReplacesBytesInsideAndExtendsWithErasedFlashToAFieldAfterTheEnd) {
  FirmwarePackage package;
  run::testing::AddEntry(package, {300, 1, "a"});
  run::testing::AddEntry(package, {300, 2, "b"});
  run::testing::AddEntry(package, {100, 3, "c"});
  const Bytes own0 = run::testing::ImageOf(package.entries[0]);
  const Bytes own1 = run::testing::ImageOf(package.entries[1]);
  // The u32be value 42 at 0x10 becomes 00 00 00 2A. dec:3 writes "042" at byte 0 of the second
  // entry. The u16le value at 310 lies past that entry's 300 bytes, so bytes 300–309 are filled
  // with 0xFF and the image grows to 312.
  const run::ProductImages images =
      StageSerials(package, Fields({"sn:1:0x10:u32be", "mac:2:310:u16le", "sn:2:0:dec:3"}), {{"sn", 42}, {"mac", 0xA1B2}});
  const run::StagedImage& first = images.image(0);
  ASSERT_EQ(first.size(), 300u);
  Bytes expected = own0;
  expected[0x10] = 0;
  expected[0x11] = 0;
  expected[0x12] = 0;
  expected[0x13] = 42;
  EXPECT_EQ(Bytes(first.data(), first.data() + first.size()), expected);
  // Each staged image lists only the pools whose values it holds. The whole set's serials() list
  // merges them all.
  EXPECT_EQ(first.serials(), (run::ImageSerials{{"sn", 42}}));
  EXPECT_TRUE(first.needs_image_check());

  const run::StagedImage& second = images.image(1);
  ASSERT_EQ(second.size(), 312u);
  expected = own1;
  expected[0] = '0';
  expected[1] = '4';
  expected[2] = '2';
  expected.resize(310, 0xFF);
  expected.push_back(0xB2);
  expected.push_back(0xA1);
  EXPECT_EQ(Bytes(second.data(), second.data() + second.size()), expected);
  EXPECT_EQ(second.serials(), (run::ImageSerials{{"mac", 0xA1B2}, {"sn", 42}}));

  // An entry without a field is the package's own, and may go to any bootloader.
  EXPECT_FALSE(images.image(2).changed());
  EXPECT_FALSE(images.image(2).needs_image_check());
  EXPECT_EQ(images.serials(), (run::ImageSerials{{"mac", 0xA1B2}, {"sn", 42}}));
}

}  // namespace
}  // namespace pkgflash::serials
