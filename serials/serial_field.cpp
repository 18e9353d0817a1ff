/*
 * Turns `--serial POOL:ENTRY:ADDRESS:FORMAT` options into SerialField records, checks them against
 * a package and against each pool's value, and writes the values into copies of the package's
 * images. ParseSerialField comes first, and CheckFields runs once the package is known. PoolsOf
 * gives the pools whose values are needed, and CheckValueFits belongs before StageSerials, because
 * EncodeValue keeps only as many bytes or digits as the width holds. StageSerials copies each
 * image that has fields, pads it with 0xFF where a field lies past its end, and puts the edited
 * copy into the product's image set.
 */
#include "serials/serial_field.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace pkgflash::serials {
namespace {

// Filler for the bytes added when a field lies beyond the end of an image.
constexpr std::uint8_t kErased = 0xFF;
// ASCII digits beyond 20 (decimal) or 16 (hex) would only ever be zeros.
constexpr std::uint32_t kMaxDecimalDigits = 20;
constexpr std::uint32_t kMaxHexDigits = 16;

Error Usage(const std::string& message) { return Error{ErrorKind::Usage, message}; }

// Splits at every separator and keeps empty pieces: "a::b" gives "a", "", "b", and an empty text
// gives one empty piece, so the number of parts is always the number of separators plus one.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Accepts only text that from_chars consumes entirely without error, so empty text, a leading
// sign, trailing characters or a value too large for Number all give nullopt.
template <typename Number>
std::optional<Number> ReadNumber(std::string_view text, int base) {
  Number value{};
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A "0x" or "0X" prefix selects hex for the rest, so "0x1F00" gives 7936. A bare "0x" is too short
// for the prefix test, fails as decimal and is refused.
std::optional<std::uint64_t> ReadAddress(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ReadNumber<std::uint64_t>(text.substr(2), 16);
  }
  return ReadNumber<std::uint64_t>(text, 10);
}

// Binary names map straight to a fixed format. Otherwise the text must be "dec:" or "hex:"
// followed by a nonzero decimal width: "hex:8" gives Kind::Hex with width 8, while "dec:0" and
// "dec:" give nullopt.
std::optional<SerialFormat> ReadFormat(std::string_view text) {
  static const std::map<std::string_view, SerialFormat> kBinary = {
      {"u16le", {SerialFormat::Kind::Binary, 2, false}}, {"u16be", {SerialFormat::Kind::Binary, 2, true}},
      {"u32le", {SerialFormat::Kind::Binary, 4, false}}, {"u32be", {SerialFormat::Kind::Binary, 4, true}},
      {"u64le", {SerialFormat::Kind::Binary, 8, false}}, {"u64be", {SerialFormat::Kind::Binary, 8, true}},
  };
  if (const auto found = kBinary.find(text); found != kBinary.end()) return found->second;
  const bool decimal = text.starts_with("dec:");
  if (!decimal && !text.starts_with("hex:")) return std::nullopt;
  const std::optional<std::uint32_t> width = ReadNumber<std::uint32_t>(text.substr(4), 10);
  if (!width || *width == 0) return std::nullopt;
  SerialFormat format;
  format.kind = decimal ? SerialFormat::Kind::Decimal : SerialFormat::Kind::Hex;
  format.width = *width;
  return format;
}

}  // namespace

// Widths of 8 bytes, 20 decimal digits or 16 hex digits and more already cover all of uint64, so
// the shift or product that would overflow is never computed. For example, u16 gives 65535, dec:8
// gives 99999999 and hex:4 gives 0xFFFF.
std::uint64_t SerialFormat::max_value() const {
  switch (kind) {
    case Kind::Binary:
      return width >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * width)) - 1;
    case Kind::Decimal: {
      if (width >= kMaxDecimalDigits) return UINT64_MAX;
      std::uint64_t max = 1;
      for (std::uint32_t i = 0; i < width; ++i) max *= 10;
      return max - 1;
    }
    case Kind::Hex:
      return width >= kMaxHexDigits ? UINT64_MAX : (std::uint64_t{1} << (4 * width)) - 1;
  }
  return 0;
}

std::string SerialFormat::text() const {
  switch (kind) {
    case Kind::Binary:
      return "u" + std::to_string(8 * width) + (big_endian ? "be" : "le");
    case Kind::Decimal:
      return "dec:" + std::to_string(width);
    case Kind::Hex:
      return "hex:" + std::to_string(width);
  }
  return {};
}

Expected<SerialField> ParseSerialField(std::string_view text) {
  const std::string given(text);
  const std::string form = " (give POOL:ENTRY:ADDRESS:FORMAT, e.g. serial:1:0x1F00:u32le)";
  const std::vector<std::string_view> parts = Split(text, ':');
  // dec:W and hex:W bring a colon of their own.
  if (parts.size() != 4 && parts.size() != 5) return Usage("--serial " + given + ": not POOL:ENTRY:ADDRESS:FORMAT" + form);
  SerialField field;
  field.given = given;
  field.pool = std::string(parts[0]);
  if (field.pool.empty()) return Usage("--serial " + given + ": the pool's name is empty" + form);
  const std::optional<std::uint32_t> entry = ReadNumber<std::uint32_t>(parts[1], 10);
  if (!entry || *entry == 0 || *entry > kMaxEntries) {
    return Usage("--serial " + given + ": the entry must be a number from 1 to " + std::to_string(kMaxEntries) +
                 ", counted from 1");
  }
  // Kept counted from 0, so ENTRY 1 becomes index 0.
  field.entry = static_cast<std::int32_t>(*entry - 1);
  const std::optional<std::uint64_t> address = ReadAddress(parts[2]);
  // Only the start is checked here; whether the field's end fits is checked in CheckFields, which
  // adds the length.
  if (!address || *address >= kMaxImageSize) {
    return Usage("--serial " + given + ": the address must be a byte offset below " + std::to_string(kMaxImageSize) +
                 ", decimal or 0x hex");
  }
  field.address = static_cast<std::uint32_t>(*address);
  std::string format_text(parts[3]);
  // With five parts the format's own colon is put back, so "p:1:16:dec:8" reads the format
  // "dec:8".
  if (parts.size() == 5) format_text += ":" + std::string(parts[4]);
  const std::optional<SerialFormat> format = ReadFormat(format_text);
  if (!format) {
    return Usage("--serial " + given + ": unknown format \"" + format_text +
                 "\" (give u16le, u16be, u32le, u32be, u64le, u64be, dec:W or hex:W)");
  }
  field.format = *format;
  return field;
}

// Works in two passes: every field is first checked alone for an existing entry and an end within
// kMaxImageSize, then every pair on the same entry is compared. The first failure found is
// returned, and the end is summed in 64 bits so a large width cannot wrap.
Status CheckFields(const std::vector<SerialField>& fields, const FirmwarePackage& package) {
  for (const SerialField& field : fields) {
    if (field.entry >= package.file_count) {
      return Usage("--serial " + field.given + ": the package has no entry " + std::to_string(field.entry + 1) +
                   " (it holds " + std::to_string(package.file_count) + ")");
    }
    if (std::uint64_t{field.address} + field.format.length() > kMaxImageSize) {
      return Usage("--serial " + field.given + ": the field ends at byte " +
                   std::to_string(std::uint64_t{field.address} + field.format.length()) +
                   ", past the image limit of " + std::to_string(kMaxImageSize) + " bytes");
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t j = i + 1; j < fields.size(); ++j) {
      const SerialField& a = fields[i];
      const SerialField& b = fields[j];
      if (a.entry != b.entry) continue;
      // Fields are half-open ranges [address, address + length): a u32 at 16 ends at 20, so a
      // field starting at 20 is apart, and one at 19 overlaps.
      const bool apart = a.address + a.format.length() <= b.address || b.address + b.format.length() <= a.address;
      if (!apart) return Usage("--serial " + a.given + " and --serial " + b.given + ": the fields overlap");
    }
  }
  return {};
}

std::vector<std::string> PoolsOf(const std::vector<SerialField>& fields) {
  std::vector<std::string> pools;
  for (const SerialField& field : fields) {
    if (std::find(pools.begin(), pools.end(), field.pool) == pools.end()) pools.push_back(field.pool);
  }
  return pools;
}

// Only fields naming `pool` are tested, and the first whose max_value is below `value` gives the
// error; for example, 70000 against u16le (max 65535) fails. A pool with no fields always passes.
Status CheckValueFits(const std::vector<SerialField>& fields, const std::string& pool, std::uint64_t value) {
  for (const SerialField& field : fields) {
    if (field.pool != pool || value <= field.format.max_value()) continue;
    return Usage("serial " + std::to_string(value) + " of pool \"" + pool + "\" does not fit the field --serial " +
                 field.given + " (" + field.format.text() + " holds at most " +
                 std::to_string(field.format.max_value()) + ")");
  }
  return {};
}

// Binary puts byte i of the value, counted from the low end, at index i for little-endian and at
// width-1-i for big-endian: 0x01020304 gives 04 03 02 01 as u32le and 01 02 03 04 as u32be.
std::vector<std::uint8_t> EncodeValue(const SerialFormat& format, std::uint64_t value) {
  std::vector<std::uint8_t> bytes(format.width);
  switch (format.kind) {
    case SerialFormat::Kind::Binary:
      for (std::uint32_t i = 0; i < format.width; ++i) {
        const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
        bytes[format.big_endian ? format.width - 1 - i : i] = byte;
      }
      break;
    case SerialFormat::Kind::Decimal:
    case SerialFormat::Kind::Hex: {
      const std::uint64_t base = format.kind == SerialFormat::Kind::Decimal ? 10 : 16;
      // Zero-padded: digits from the right, the rest '0'.
      for (std::uint32_t i = 0; i < format.width; ++i) {
        const auto digit = static_cast<std::uint8_t>(value % base);
        // Digits above 9 become uppercase letters: 255 as hex:4 gives "00FF", and 42 as dec:5
        // gives "00042".
        bytes[format.width - 1 - i] = static_cast<std::uint8_t>(digit < 10 ? '0' + digit : 'A' + digit - 10);
        value /= base;
      }
      break;
    }
  }
  return bytes;
}

// Starts from the package's own images and groups fields by entry in a std::map. Each entry with
// fields is then copied, edited and replaced once, in ascending order, while entries without
// fields stay as they were.
run::ProductImages StageSerials(const FirmwarePackage& package, const std::vector<SerialField>& fields,
                                const run::ImageSerials& values) {
  run::ProductImages images = run::ProductImages::Of(package);
  std::map<std::int32_t, std::vector<const SerialField*>> by_entry;
  for (const SerialField& field : fields) by_entry[field.entry].push_back(&field);
  for (const auto& [entry, entry_fields] : by_entry) {
    const run::StagedImage& own = images.image(entry);
    std::vector<std::uint8_t> bytes(own.data(), own.data() + own.size());
    run::ImageSerials written;
    for (const SerialField* field : entry_fields) {
      const auto value = values.find(field->pool);
      // A pool missing from `values` leaves its field's bytes untouched and is not recorded in
      // `written`.
      if (value == values.end()) continue;
      const std::size_t end = std::size_t{field->address} + field->format.length();
      // The copy only grows, never shrinks; the gap up to the field is filled with 0xFF.
      if (bytes.size() < end) bytes.resize(end, kErased);
      const std::vector<std::uint8_t> encoded = EncodeValue(field->format, value->second);
      std::copy(encoded.begin(), encoded.end(), bytes.begin() + field->address);
      written[field->pool] = value->second;
    }
    images.Replace(entry, run::StagedImage::Serialized(std::move(bytes), std::move(written)));
  }
  return images;
}

}  // namespace pkgflash::serials
