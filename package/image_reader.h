#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "package/expected.h"

namespace pkgflash {

// The firmware image in the file at `path`: Intel HEX when the content reads as
// such (see LooksLikeIntelHex), the raw bytes otherwise; at most 500000 bytes
// either way. Errors name the file as given.
Expected<std::vector<std::uint8_t>> ReadImage(const std::filesystem::path& path);

}  // namespace pkgflash
