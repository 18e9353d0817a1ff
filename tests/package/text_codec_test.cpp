/*
 * Tests the display chain for package texts: Koi8rToCp1251 rewrites KOI8-R letters in place,
 * stopping at the first zero or at the given length, Cp1251ToUtf8 maps CP1251 bytes to UTF-8 up to
 * a zero, and FieldText reads a 32-byte field even when no zero ends it.
 */
#include "package/text_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkgflash {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the field by value, so the case table itself is not changed.
Bytes Converted(Bytes field) {
  Koi8rToCp1251(field.data(), field.size());
  return field;
}

TEST(Koi8rToCp1251, ConvertsLettersAndLeavesTheRest) {
  struct Case {
    const char* name;
    Bytes koi8r;
    Bytes cp1251;
  };
  // Only the 64 letter codes 0xC0-0xFF change; ASCII and 0x80-0xBF, KOI8-R ё and Ё included, pass
  // through as they are.
  const std::vector<Case> cases = {
      {"ю", {0xC0}, {0xFE}},
      {"а", {0xC1}, {0xE0}},
      {"ъ", {0xDF}, {0xFA}},
      {"Ю", {0xE0}, {0xDE}},
      {"А", {0xE1}, {0xC0}},
      {"Й", {0xEA}, {0xC9}},
      {"Я", {0xF1}, {0xDF}},
      {"Ъ", {0xFF}, {0xDA}},
      {"Прошивка",
       {0xF0, 0xD2, 0xCF, 0xDB, 0xC9, 0xD7, 0xCB, 0xC1},
       {0xCF, 0xF0, 0xEE, 0xF8, 0xE8, 0xE2, 0xEA, 0xE0}},
      {"ASCII, digits, punctuation", {'A', 'z', '0', '9', ' ', '!', '~'}, {'A', 'z', '0', '9', ' ', '!', '~'}},
      {"ё, Ё and the rest of 0x80-0xBF stay", {0xA3, 0xB3, 0x80, 0xBF}, {0xA3, 0xB3, 0x80, 0xBF}},
      {"stops at the first zero", {0xC1, 0x00, 0xC1}, {0xE0, 0x00, 0xC1}},
  };
  // Each case is converted from a fresh copy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Converted(c.koi8r), c.cp1251);
  }
}

// All 32 bytes of each field are nonzero, so FieldText reads the whole field, and each expected
// string lists the letters in KOI8-R code order.
TEST(Koi8rToCp1251, EveryLetterIsReplacedOnce) {
  // All 64 KOI8-R letters in code order; a second lookup of an already
  // converted byte would give other letters.
  TextField small{};
  TextField capital{};
  for (std::size_t i = 0; i < 32; ++i) {
    small[i] = static_cast<std::uint8_t>(0xC0 + i);
    capital[i] = static_cast<std::uint8_t>(0xE0 + i);
  }
  Koi8rToCp1251(small.data(), small.size());
  Koi8rToCp1251(capital.data(), capital.size());
  EXPECT_EQ(FieldText(small), "юабцдефгхийклмнопярстужвьызшэщчъ");
  EXPECT_EQ(FieldText(capital), "ЮАБЦДЕФГХИЙКЛМНОПЯРСТУЖВЬЫЗШЭЩЧЪ");
}

TEST(Koi8rToCp1251, TouchesNothingPastTheLength) {
  Bytes bytes = {0xC1, 0xC1, 0xC1};
  // Only 2 of the 3 bytes are passed, so the third must stay as it was.
  Koi8rToCp1251(bytes.data(), 2);
  EXPECT_EQ(bytes, (Bytes{0xE0, 0xE0, 0xC1}));
}

TEST(Cp1251ToUtf8, MapsTheWholeCodePage) {
  struct Case {
    Bytes cp1251;
    std::string utf8;
  };
  // 0x98 has no character and becomes U+FFFD; a zero ends the text, so the 0xC0 after it is
  // dropped.
  const std::vector<Case> cases = {
      {{'O', 'K', ' ', '1'}, "OK 1"},
      {{0xC0, 0xDF, 0xE0, 0xFF}, "АЯая"},
      {{0xA8, 0xB8}, "Ёё"},
      {{0xA3, 0xB3}, "Јі"},  // KOI8-R ё and Ё as the window shows them
      {{0x80, 0x88, 0x96, 0xB9, 0xAB, 0xBB, 0xA0}, "Ђ€–№«»\u00A0"},
      {{0x98}, "\uFFFD"},
      {{0xC0, 0x00, 0xC0}, "А"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Cp1251ToUtf8(c.cp1251), c.utf8);
  }
}

// Every byte is 'x', so all 32 characters are read without relying on a terminating zero.
TEST(FieldText, ReadsAFullFieldWithoutAZero) {
  TextField field;
  field.fill('x');
  EXPECT_EQ(FieldText(field), std::string(32, 'x'));
}

}  // namespace
}  // namespace pkgflash
