/*
 * Converts target ids between text and their 16 bytes: TargetIdHex writes two lowercase digits per
 * byte, high nibble first, and ParseTargetId reads either hex or a short printable text.
 */
#include "package/target_id_text.h"

namespace pkgflash {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHexText(std::string_view text) {
  for (char c : text) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

}  // namespace

std::string TargetIdHex(const TargetId& target_id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(target_id.size() * 2);
  for (std::uint8_t byte : target_id) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

Expected<TargetId> ParseTargetId(std::string_view text) {
  TargetId target_id{};
  if (text.empty()) {
    return Error{"target id is empty: give 32 hex digits or a text of 1 to " + std::to_string(kTargetIdSize) +
                 " characters"};
  }
  // 32 hex digits are always read as hex, never as text. Each pair gives one byte, so "ab" becomes
  // 10 * 16 + 11 = 171.
  if (text.size() == 2 * kTargetIdSize && IsHexText(text)) {
    for (std::size_t i = 0; i < kTargetIdSize; ++i) {
      target_id[i] = static_cast<std::uint8_t>(HexDigitValue(text[2 * i]) * 16 +
                                               HexDigitValue(text[2 * i + 1]));
    }
    return target_id;
  }
  // Ends the parse for a text of 17 to 31 characters, or of 32 that are not all hex.
  if (text.size() > kTargetIdSize) {
    return Error{"target id \"" + std::string(text) + "\" is neither 32 hex digits nor a text of at most " +
                 std::to_string(kTargetIdSize) + " characters"};
  }
  // Bytes are copied as they stand, and the zero-initialised array supplies the padding: "PUMP"
  // gives its 4 bytes, then 12 zero bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte > 0x7E) {
      return Error{"target id \"" + std::string(text) +
                   "\" holds a character that is not printable ASCII"};
    }
    target_id[i] = byte;
  }
  return target_id;
}

}  // namespace pkgflash
