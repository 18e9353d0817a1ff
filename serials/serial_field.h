#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"
#include "run/staged_image.h"

namespace pkgflash::serials {

// How a value is written into an image.
struct SerialFormat {
  enum class Kind { Binary, Decimal, Hex };
  Kind kind = Kind::Binary;
  // Binary: the value's bytes (2, 4 or 8); Decimal and Hex: the digits.
  std::uint32_t width = 4;
  bool big_endian = false;  // Binary only

  // The bytes the field takes in the image.
  std::uint32_t length() const { return width; }
  // The largest value the format holds.
  std::uint64_t max_value() const;
  // The format as given: "u32le", "dec:8", ...
  std::string text() const;
};

// One field of a product's image that gets a value of a pool:
// `--serial POOL:ENTRY:ADDRESS:FORMAT`.
struct SerialField {
  std::string pool;
  std::int32_t entry = 0;      // index in the package, from 0 (ENTRY - 1)
  std::uint32_t address = 0;   // byte offset in the entry's image
  SerialFormat format;
  std::string given;  // the option's value as given, for messages
};

// Reads one `--serial` value; a usage error names what is wrong.
Expected<SerialField> ParseSerialField(std::string_view text);

// Whether the package can take every field: its entry exists, the field ends
// within the package format's image limit, and no two fields overlap. A
// usage error, before any port is touched.
Status CheckFields(const std::vector<SerialField>& fields, const FirmwarePackage& package);

// The pools the fields name, each once, in the order first named.
std::vector<std::string> PoolsOf(const std::vector<SerialField>& fields);

// Whether `value` fits every field of `pool`; the failure names the field,
// the value and the format.
Status CheckValueFits(const std::vector<SerialField>& fields, const std::string& pool, std::uint64_t value);

// The field's bytes for `value`, which must fit its format.
std::vector<std::uint8_t> EncodeValue(const SerialFormat& format, std::uint64_t value);

// One product's images: every field filled with its pool's value from
// `values` (every pool of the fields must be there, each value fitting). An
// image is extended with 0xFF up to a field after its end.
run::ProductImages StageSerials(const FirmwarePackage& package, const std::vector<SerialField>& fields,
                                const run::ImageSerials& values);

}  // namespace pkgflash::serials
