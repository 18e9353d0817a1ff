/*
 * Checks PrintableText, which writes bytes a terminal could act on as lowercase \xNN escapes and
 * keeps valid UTF-8, Cyrillic and four-byte sequences included. Each case is escaped a second time
 * to show the output does not change again.
 */
#include "package/printable_text.h"

#include <gtest/gtest.h>

namespace pkgflash {
namespace {

// A valid two-byte encoding of the C1 code point U+009B is still escaped byte by byte; a lead byte
// followed by ASCII escapes only the lead byte and keeps the ASCII.
TEST(PrintableText, EscapesWhatATerminalWouldActOnAndKeepsValidUtf8) {
  const struct {
    const char* name;
    std::string text;
    std::string printed;
  } cases[] = {
      {"plain ASCII", "Main board v2 (C:\\pkg)", "Main board v2 (C:\\pkg)"},
      {"Cyrillic", "Плата управления", "Плата управления"},
      {"ESC sequence", "a\x1b[2Kb", "a\\x1b[2Kb"},
      {"CR and LF forge a line", "x\r\nPASS", "x\\x0d\\x0aPASS"},
      {"tab, NUL and DEL", std::string("\t\0\x7f", 3), "\\x09\\x00\\x7f"},
      {"a lone Latin-1 byte", "caf\xe9", "caf\\xe9"},
      {"C1 control sequence introducer U+009B", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
      {"a sequence cut short", "\xd0", "\\xd0"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"four bytes, valid", "\xf0\x9f\x94\xa5", "\xf0\x9f\x94\xa5"},
      {"lead byte before ASCII", "\xe2(", "\\xe2("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintableText(c.text), c.printed) << c.name;
    // The backslash is kept as it is (see "C:\\pkg"), and escapes consist only of printable ASCII,
    // so a second pass changes nothing.
    EXPECT_EQ(PrintableText(PrintableText(c.text)), c.printed) << c.name << ", escaped twice";
  }
}

}  // namespace
}  // namespace pkgflash
