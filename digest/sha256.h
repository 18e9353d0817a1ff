#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pkgflash {

// The SHA-256 of `bytes` as 64 lowercase hex digits; nothing if the hash
// library fails.
std::optional<std::string> Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace pkgflash
