/*
 * Converts a target id between its text and its bytes. Exactly 32 hex digits are read two per
 * byte. Any other text of at most 16 printable ASCII characters is copied in as the bytes, and the
 * rest stay zero. TargetIdHex writes lowercase hex.
 */
#include "sim/target_id.h"

namespace pkgflash::sim {

namespace {

// Reads one hex digit in either case. Any other character gives -1, and ParseHex then rejects the
// text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<TargetId> ParseHex(const std::string& text) {
  if (text.size() != 32) return std::nullopt;
  TargetId id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The even-indexed character is the high nibble: "a5" gives 10*16+5 = 165.
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

}  // namespace

std::optional<TargetId> ParseTargetIdText(const std::string& text) {
  // A 32-character text that is not all hex goes on to the literal form, where the length check
  // rejects it.
  if (auto hex = ParseHex(text)) return hex;
  if (text.size() > 16) return std::nullopt;
  TargetId id{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A control character or anything above '~' rejects the whole text.
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    id[i] = c;
  }
  return id;
}

std::string TargetIdHex(const TargetId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  for (std::uint8_t byte : id) {
    // The high nibble comes first: 0xA5 becomes "a5".
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

}  // namespace pkgflash::sim
