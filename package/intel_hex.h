#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "package/expected.h"
#include "package/firmware_package.h"

namespace pkgflash {

// True if `content` reads as Intel HEX text: its first non-blank character is
// ':' and it holds only printable ASCII and line breaks.
bool LooksLikeIntelHex(std::string_view content);

// The image that Intel HEX `text` describes, laid out from address 0 (a
// block's number is its offset from 0) with gaps filled with 0xFF. Records 00
// (data), 01 (end), 02 (extended segment address) and 04 (extended linear
// address) are used; 03 and 05 (start addresses) are checked and ignored.
// Errors read "<name>:<line>: <what>", or "<name>: <what>" for the whole file.
Expected<std::vector<std::uint8_t>> ParseIntelHex(std::string_view text, std::string_view name,
                                                   std::size_t max_size = kMaxImageSize);

}  // namespace pkgflash
