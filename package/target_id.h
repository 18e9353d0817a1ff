#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pkgflash {

inline constexpr std::size_t kTargetIdSize = 16;

// The 16 bytes that name one controller: in a package entry, and in every
// request and reply of the bootloader protocol.
using TargetId = std::array<std::uint8_t, kTargetIdSize>;

}  // namespace pkgflash
