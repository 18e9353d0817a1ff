#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pkgflash::sim {

// One controller's program memory: erased (0xFF) until written, grown block by
// block up to the highest block written (block numbers are 16-bit, so at most
// 16 MiB).
class FlashMemory {
 public:
  static constexpr std::size_t kBlockBytes = 256;
  static constexpr std::size_t kCapacity = 65536 * kBlockBytes;

  void WriteBlock(std::uint16_t block, const std::uint8_t* data);

  // The bytes from 0 to the end of the highest block written; empty when
  // nothing was written.
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

  // True when the memory holds `image` from 0 on and is erased from its end to
  // the end of its last block, with nothing written beyond.
  bool HoldsImage(std::span<const std::uint8_t> image) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pkgflash::sim
