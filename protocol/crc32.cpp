#include <zlib.h>

#include "protocol/boot_packet.h"

namespace pkgflash::protocol {

// zlib's own CRC-32: the bootloaders compute the same function, and a
// hand-written copy of it would be one more thing to get wrong.
std::uint32_t ComputeImageCrc32(const std::uint8_t* bytes, std::uint32_t count) {
  static_assert(sizeof(uInt) >= sizeof(std::uint32_t), "zlib's count holds every image size");
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(count));
  return static_cast<std::uint32_t>(crc);
}

}  // namespace pkgflash::protocol
