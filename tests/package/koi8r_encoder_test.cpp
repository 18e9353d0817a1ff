/*
 * Tests EncodeKoi8rField, which turns UTF-8 text into a fixed KOI8-R text field. Accepted texts
 * must come back unchanged after the same Koi8rToCp1251 and FieldText steps the loader applies,
 * and the stored bytes must be plain KOI8-R codes padded with zeros. Refused inputs must name the
 * offending character by code point, the length limit, bad UTF-8 or the control character in their
 * message.
 */
#include "package/koi8r_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "package/text_codec.h"

namespace pkgflash {
namespace {

// The limit counts characters, not bytes: the 32 capital letters take 64 UTF-8 bytes and still
// fit, because each becomes one KOI8-R byte.
TEST(EncodeKoi8rField, StoresWhatTheLoaderShowsBack) {
  const std::vector<std::string> texts = {
      "",
      "Firmware 1.0 (test) #5 ~!",
      "Прошивка",
      "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ",  // 32 letters fill the field
      "абвгдежзийклмнопрстуфхцчшщъыьэюя",
      "Плата ввода-вывода v2",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto field = EncodeKoi8rField(text);
    // ASSERT ends this iteration before a failed result is dereferenced below.
    ASSERT_TRUE(field.ok()) << field.error().message;
    // The conversion rewrites the field's own bytes in place, so FieldText then reads CP1251 text,
    // exactly as a loaded description would be read.
    Koi8rToCp1251(field->data(), field->size());
    EXPECT_EQ(FieldText(*field), text);
  }
}

TEST(EncodeKoi8rField, WritesKoi8rBytesZeroPadded) {
  const auto field = EncodeKoi8rField("Прошивка");
  ASSERT_TRUE(field.ok());
  // Only 8 of the 32 bytes are listed, so the remaining 24 are zero and the comparison also proves
  // the padding.
  TextField expected{0xF0, 0xD2, 0xCF, 0xDB, 0xC9, 0xD7, 0xCB, 0xC1};
  EXPECT_EQ(*field, expected);
}

TEST(EncodeKoi8rField, RefusesWhatCannotBeShownBack) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  // Ё and ё are refused even though they are Cyrillic, since KOI8-R to CP1251 conversion would not
  // show them back. The 33-letter Cyrillic text is refused on the character count, though its 66
  // UTF-8 bytes would also exceed 32.
  const std::vector<Case> cases = {
      {"Ёлка", "\"Ё\" (U+0401)"},
      {"ёж", "\"ё\" (U+0451)"},
      {"café", "\"é\" (U+00E9)"},
      {"Ї", "\"Ї\" (U+0407)"},
      {"€", "\"€\" (U+20AC)"},
      {"😀", "(U+1F600)"},
      {std::string(33, 'x'), "longer than the 32 characters"},
      {"Прошивка основного процессора ABC", "longer than the 32 characters"},  // 33 letters
      {"bad \xFF byte", "not valid UTF-8"},
      {"cut \xD0", "not valid UTF-8"},
      {"overlong \xC0\xAF", "not valid UTF-8"},
      {std::string("a\0b", 3), "zero character"},
      {"two\nlines", "control character U+000A"},
      {"tab\there", "control character U+0009"},
      {"del\x7F", "control character U+007F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto field = EncodeKoi8rField(c.text);
    ASSERT_FALSE(field.ok());
    // Only a substring is matched, so wording around the quoted part may change without breaking
    // the test.
    EXPECT_NE(field.error().message.find(c.error), std::string::npos) << field.error().message;
  }
}

}  // namespace
}  // namespace pkgflash
