#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pkgflash::format {

// The file's layout; every integer is little-endian and fields have no gaps.
inline constexpr std::size_t kMagicSize = 16;
// Only the first 14 bytes of the magic are compared; bytes 14 and 15 are free.
inline constexpr std::size_t kMagicCheckedSize = 14;
inline constexpr std::array<std::uint8_t, kMagicCheckedSize> kMagic = {
    '<', 'B', 'O', 'O', 'T', '_', 'P', 'A', 'C', 'K', 'A', 'G', 'E', '>'};
inline constexpr std::size_t kDescriptionOffset = 16;
inline constexpr std::size_t kFileCountOffset = 48;
inline constexpr std::size_t kFileCountSize = 2;
inline constexpr std::size_t kFirstEntryOffset = 50;

// Offsets within one entry, which occupies kEntryHeaderSize + size bytes.
inline constexpr std::size_t kTagSize = 4;
inline constexpr std::array<std::uint8_t, kTagSize> kTag = {'P', 'K', 'G', 0};
inline constexpr std::size_t kEntryTargetIdOffset = 4;
inline constexpr std::size_t kEntryDescriptionOffset = 20;
inline constexpr std::size_t kEntryReservedOffset = 52;
inline constexpr std::size_t kReservedSize = 4;
inline constexpr std::size_t kEntrySizeOffset = 56;
inline constexpr std::size_t kSizeFieldSize = 4;
inline constexpr std::size_t kEntryHeaderSize = 60;

}  // namespace pkgflash::format
