#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pkgflash::sim::avr {

// The flash contents of a firmware ELF file, as its load segments place them
// (physical addresses below the data space), with gaps erased (0xFF).
struct FirmwareImage {
  std::uint32_t base = 0;  // flash byte address of bytes[0]
  std::vector<std::uint8_t> bytes;
  // Flash address of the symbol `boot_target_id`, when the file has it.
  std::optional<std::uint32_t> target_id_address;
};

// Reads `path`; on failure `error` says why.
std::optional<FirmwareImage> ReadFirmwareImage(const std::string& path, std::string& error);

}  // namespace pkgflash::sim::avr
