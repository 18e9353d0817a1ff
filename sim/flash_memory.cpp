/*
 * Keeps one controller's flash as a byte vector that grows in 256-byte blocks with new space set
 * to 0xFF, and compares it against an image.
 */
#include "sim/flash_memory.h"

#include <algorithm>

namespace pkgflash::sim {

void FlashMemory::WriteBlock(std::uint16_t block, const std::uint8_t* data) {
  // Widened before multiplying, so block 65535 starts at byte 16776960 without 16-bit overflow.
  const std::size_t start = std::size_t{block} * kBlockBytes;
  if (bytes_.size() < start + kBlockBytes) bytes_.resize(start + kBlockBytes, 0xFF);
  std::copy(data, data + kBlockBytes, bytes_.begin() + static_cast<std::ptrdiff_t>(start));
}

bool FlashMemory::HoldsImage(std::span<const std::uint8_t> image) const {
  // Rounds up to whole blocks: a 300-byte image needs 2 blocks, so the memory must be exactly 512
  // bytes.
  const std::size_t blocks = (image.size() + kBlockBytes - 1) / kBlockBytes;
  if (bytes_.size() != blocks * kBlockBytes) return false;
  if (!std::equal(image.begin(), image.end(), bytes_.begin())) return false;
  return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(image.size()), bytes_.end(),
                     [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace pkgflash::sim
