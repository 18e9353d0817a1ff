/*
 * Copies a text for terminal output, keeping printable ASCII and valid UTF-8 sequences for U+00A0
 * and above, and turning every other byte into a four-character \xHH escape. Bytes of 0x80 and
 * above go to SequenceLength, which decides whether a whole sequence may pass.
 */
#include "package/printable_text.h"

#include <cstdint>

namespace pkgflash {
namespace {

void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0f];
}

// The length of the valid UTF-8 sequence at `text[at]` (2 to 4), or 0.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of the text is
  // never read past; only its lead is escaped.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3fu);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
  // The C1 controls (U+0080 to U+009F): U+009B alone starts a control sequence.
  if (code <= 0x9f) return 0;
  return length;
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f) {
        AppendEscaped(out, lead);
      } else {
        out += static_cast<char>(lead);
      }
      ++at;
      continue;
    }
    // On 0 only the lead is escaped and the scan resumes at the next byte: C2 9B (U+009B) gives
    // \xc2, and then \x9b because 0x9B cannot lead a sequence.
    const std::size_t length = SequenceLength(text, at);
    if (length == 0) {
      AppendEscaped(out, lead);
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace pkgflash
