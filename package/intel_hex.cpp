/*
 * Turns Intel HEX text into a flat byte image addressed from 0, with bytes that no record wrote
 * left as 0xFF. HexParser::Parse first strips a leading byte order mark and trailing 0x1A and
 * whitespace, then splits the text into lines and hands each non-blank one to ParseLine. ParseLine
 * decodes the hex digits, checks the length and checksum, and dispatches on the record type. Data
 * records go to Store, which writes into image_ at base_ plus the record's offset. The parser's
 * state persists from line to line: the address base, whether the end record was seen, the written
 * map and the lowest address. ParseIntelHex runs one parser and reports that lowest address.
 */
#include "package/intel_hex.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace pkgflash {
namespace {

// Record type values, as found in the fourth decoded byte of each record.
constexpr std::uint8_t kData = 0x00;
constexpr std::uint8_t kEndOfFile = 0x01;
constexpr std::uint8_t kExtendedSegmentAddress = 0x02;
constexpr std::uint8_t kStartSegmentAddress = 0x03;
constexpr std::uint8_t kExtendedLinearAddress = 0x04;
constexpr std::uint8_t kStartLinearAddress = 0x05;
// Byte count, two address bytes, record type and checksum.
constexpr std::size_t kRecordOverhead = 5;
// A record's 16-bit offset plus its byte count may reach this value but not pass it.
constexpr std::uint32_t kSegmentSize = 0x10000;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr char kDosEndOfFile = '\x1A';

// Returns -1 for any character that is not a hex digit, so the caller can test both digits of a
// pair at once.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For example, Hex(0x1F, 4) gives "0x001F". The 24-char buffer holds "0x", 16 digits for any
// 64-bit value and the terminator.
std::string Hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

class HexParser {
 public:
  HexParser(std::string_view name, std::size_t max_size) : name_(name), max_size_(max_size) {}

  Expected<std::vector<std::uint8_t>> Parse(std::string_view text) {
    // The byte order mark is stripped only at the very start; anywhere else its bytes fail as
    // non-record text.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    // Trimming only the end of the whole text lets blank lines and DOS end bytes follow the
    // end-of-file record without counting as text after it.
    while (!text.empty() && (text.back() == kDosEndOfFile || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
      text.remove_suffix(1);
    }
    std::size_t line_start = 0;
    while (line_start < text.size()) {
      std::size_t line_end = text.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = text.size();
      std::string_view line = text.substr(line_start, line_end - line_start);
      line_start = line_end + 1;
      // Blank lines are counted too, so the number in an error matches the line an editor shows.
      ++line_number_;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
      }
      if (line.empty()) continue;
      // Any non-blank line after a type 01 record is refused.
      if (ended_) return LineError("text after the end-of-file record");
      if (Status status = ParseLine(line); !status) return status.error();
    }
    // This whole-file error has no line number, since no one line is at fault.
    if (!ended_) return Error{ErrorKind::Package, std::string(name_) + ": no end-of-file record (type 01)"};
    return std::move(image_);
  }

  std::uint32_t lowest_address() const { return lowest_; }

 private:
  Error LineError(const std::string& what) const {
    return Error{ErrorKind::Package, std::string(name_) + ":" + std::to_string(line_number_) + ": " + what};
  }

  Status ParseLine(std::string_view line) {
    // line is never empty here: Parse skips blank lines before calling.
    if (line.front() != ':') return LineError("a record must begin with ':'");
    const std::string_view digits = line.substr(1);
    if (digits.size() % 2 != 0) return LineError("odd number of hex digits");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      const int high = HexValue(digits[i]);
      const int low = HexValue(digits[i + 1]);
      if (high < 0 || low < 0) {
        // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about
        // "literal" + std::string&&.
        std::string message = "\"";
        message.append(digits.substr(i, 2));
        message += "\" is not a hex byte";
        return LineError(message);
      }
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    // Five bytes is the least a record can hold: the count, two offset bytes, the type and the
    // checksum, with no data.
    if (bytes.size() < kRecordOverhead) return LineError("record too short");
    const std::size_t count = bytes[0];
    if (bytes.size() != count + kRecordOverhead) {
      return LineError("byte count " + std::to_string(count) + " does not match the record's " +
                       std::to_string(bytes.size() - kRecordOverhead) + " data bytes");
    }
    // Every byte, the checksum included, must sum to 0 modulo 256. For ":00000001FF" the bytes 00
    // 00 00 01 FF sum to 0x100, and 0x100 truncated to 8 bits is 0.
    std::uint8_t sum = 0;
    for (std::uint8_t byte : bytes) sum = static_cast<std::uint8_t>(sum + byte);
    if (sum != 0) return LineError("checksum mismatch");

    // The offset is big-endian, unlike the package format's integers.
    const std::uint32_t offset = (std::uint32_t{bytes[1]} << 8) | bytes[2];
    const std::uint8_t type = bytes[3];
    const std::uint8_t* data = bytes.data() + 4;
    switch (type) {
      case kData:
        return Store(offset, data, count);
      case kEndOfFile:
        if (count != 0) return LineError("end-of-file record with data");
        ended_ = true;
        return {};
      case kExtendedSegmentAddress:
      case kExtendedLinearAddress: {
        if (count != 2) return LineError("address record must hold 2 bytes");
        const std::uint32_t value = (std::uint32_t{data[0]} << 8) | data[1];
        // Type 02 with 0x1000 gives a base of 0x1000 << 4 = 0x10000, and type 04 with 0x0001 gives
        // 0x0001 << 16 = 0x10000. The base holds for every later data record until the next
        // address record.
        base_ = type == kExtendedSegmentAddress ? value << 4 : value << 16;
        return {};
      }
      // Start addresses are checked only for their length; the image takes nothing from them.
      case kStartSegmentAddress:
      case kStartLinearAddress:
        if (count != 4) return LineError("start address record must hold 4 bytes");
        return {};
      default:
        return LineError("unknown record type " + Hex(type, 2));
    }
  }

  Status Store(std::uint32_t offset, const std::uint8_t* data, std::size_t count) {
    // A record without data holds no byte: it must not stretch the image
    // (":00010000FF" would give 256 bytes of 0xFF that nothing put there).
    if (count == 0) return {};
    // Within a segment the address would wrap at 64 KiB; no tool should write
    // such a record, so it is refused rather than guessed.
    if (offset + count > kSegmentSize) return LineError("data runs past the end of its 64 KiB segment");
    // 64-bit arithmetic keeps base_ + offset + count from wrapping before it is compared with
    // max_size_.
    const std::uint64_t start = std::uint64_t{base_} + offset;
    const std::uint64_t end = start + count;
    if (end > max_size_) {
      return LineError("data at " + Hex(start, 4) + " lies beyond the " + std::to_string(max_size_) +
                       " bytes an image may hold");
    }
    // The image only grows, padded with 0xFF. written_ grows with it so that the two stay the same
    // length.
    if (end > image_.size()) {
      image_.resize(static_cast<std::size_t>(end), 0xFF);
      written_.resize(static_cast<std::size_t>(end), false);
    }
    if (count > 0 && start < lowest_) lowest_ = static_cast<std::uint32_t>(start);
    for (std::size_t i = 0; i < count; ++i) {
      const auto address = static_cast<std::size_t>(start + i);
      // written_ tells data that happens to be 0xFF from fill, so any byte written twice is
      // refused, even with the same value.
      if (written_[address]) return LineError("data at " + Hex(address, 4) + " overlaps earlier data");
      written_[address] = true;
      image_[address] = data[i];
    }
    return {};
  }

  std::string_view name_;
  std::size_t max_size_;
  std::size_t line_number_ = 0;
  std::uint32_t base_ = 0;
  bool ended_ = false;
  // UINT32_MAX stands until the first data byte is stored. ParseIntelHex reports 0 instead when
  // the image is empty.
  std::uint32_t lowest_ = UINT32_MAX;
  std::vector<std::uint8_t> image_;
  std::vector<bool> written_;
};

}  // namespace

Expected<std::vector<std::uint8_t>> ParseIntelHex(std::string_view text, std::string_view name,
                                                   std::size_t max_size, std::uint32_t* lowest_address) {
  // lowest_address is written even on failure, as 0, so the caller never reads a value left over
  // from earlier.
  HexParser parser(name, max_size);
  auto image = parser.Parse(text);
  if (lowest_address) {
    *lowest_address = image.ok() && !image->empty() ? parser.lowest_address() : 0;
  }
  return image;
}

}  // namespace pkgflash
