// The Intel HEX reader fed arbitrary text. An image it accepts ends at its
// last data byte, so the same text must be accepted, unchanged, with exactly
// that room and refused with one byte less.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "package/intel_hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto image = pkgflash::ParseIntelHex(text, "fuzz.hex");
  if (!image) {
    if (image.error().message.rfind("fuzz.hex:", 0) != 0) std::abort();
    return 0;
  }
  if (image->size() > pkgflash::kMaxImageSize) std::abort();
  const auto exact = pkgflash::ParseIntelHex(text, "fuzz.hex", image->size());
  if (!exact || *exact != *image) std::abort();
  if (!image->empty() && pkgflash::ParseIntelHex(text, "fuzz.hex", image->size() - 1)) {
    std::abort();
  }
  return 0;
}
