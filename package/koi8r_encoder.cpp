/*
 * Converts UTF-8 text into a fixed-size KOI8-R text field. EncodeKoi8rField decodes one code point
 * at a time with DecodeUtf8, keeps printable ASCII as it is, and maps the Cyrillic letters
 * U+0410..U+044F through a 64-entry table. It refuses everything else with an error that names the
 * character. The table is built once, on first use, by running the loader's own KOI8-R to
 * Windows-1251 conversion backwards.
 */
#include "package/koi8r_encoder.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "package/text_codec.h"

namespace pkgflash {
namespace {

constexpr char32_t kFirstCyrillicLetter = 0x0410;  // А; Windows-1251 puts А–я at 0xC0–0xFF
constexpr char32_t kLastCyrillicLetter = 0x044F;   // я

// KOI8-R byte of each Windows-1251 letter 0xC0..0xFF, derived from the
// loader's own conversion so that the two are exact inverses.
std::array<std::uint8_t, 64> Cp1251LetterToKoi8r() {
  // Each KOI8-R byte 0xC0..0xFF is converted with Koi8rToCp1251 and stored under the Windows-1251
  // byte it yields. This relies on that conversion mapping the range onto 0xC0..0xFF, one byte to
  // each letter.
  std::array<std::uint8_t, 64> inverse{};
  for (unsigned koi8r = 0xC0; koi8r <= 0xFF; ++koi8r) {
    std::uint8_t byte = static_cast<std::uint8_t>(koi8r);
    Koi8rToCp1251(&byte, 1);
    inverse[byte - 0xC0] = static_cast<std::uint8_t>(koi8r);
  }
  return inverse;
}

// Decodes one UTF-8 sequence at `text[pos]`, advancing `pos`; nothing if the
// bytes there are not well-formed UTF-8.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // For "é" (C3 A9) the lead gives 3 and the next byte gives 0x29, so the code point is 3 << 6 |
    // 0x29 = 0xE9. That is at least the minimum 0x80, so it is accepted.
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is malformed, not read past the end.
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // Overlong forms such as C0 80 (which decodes to 0, below the minimum 0x80), values above
  // U+10FFFF and UTF-16 surrogates are all refused.
  if (code_point < minimum || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return code_point;
}

std::string CodePointName(char32_t code_point) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
  return name;
}

}  // namespace

Expected<TextField> EncodeKoi8rField(std::string_view utf8) {
  // The table is built on the first call and kept for the process; the static initialisation is
  // thread-safe in C++11 and later.
  static const std::array<std::uint8_t, 64> kToKoi8r = Cp1251LetterToKoi8r();
  // Value-initialised, so the bytes after the last character stay zero.
  TextField field{};
  std::size_t length = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> code_point = DecodeUtf8(utf8, pos);
    if (!code_point) return Error{"is not valid UTF-8"};
    const std::string character(utf8.substr(start, pos - start));
    std::uint8_t byte = 0;
    if (*code_point == 0) {
      return Error{"holds a zero character, which would end the text"};
    } else if (*code_point < 0x20 || *code_point == 0x7F) {
      return Error{"holds the control character " + CodePointName(*code_point) +
                   "; texts are shown on one line and may hold none"};
    } else if (*code_point < 0x80) {
      byte = static_cast<std::uint8_t>(*code_point);
    } else if (*code_point >= kFirstCyrillicLetter && *code_point <= kLastCyrillicLetter) {
      // The Windows-1251 letters follow Unicode's order, so U+0410 maps to table index 0 and
      // U+044F to index 63.
      byte = kToKoi8r[*code_point - kFirstCyrillicLetter];
    } else {
      return Error{"holds the character \"" + character + "\" (" + CodePointName(*code_point) +
                   "), which a package cannot store: only ASCII and the letters А-Я, а-я are "
                   "allowed (not Ё, ё)"};
    }
    // The length is checked only after the character itself is accepted. Each accepted code point
    // takes exactly one byte, so the limit counts characters.
    if (length == field.size()) {
      return Error{"is longer than the " + std::to_string(field.size()) + " characters a field holds"};
    }
    field[length++] = byte;
  }
  return field;
}

}  // namespace pkgflash
