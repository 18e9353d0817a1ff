#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "package/expected.h"
#include "package/firmware_package.h"

namespace pkgflash {

// The image that Intel HEX `text` describes, laid out from address 0 (a
// block's number is its offset from 0) with gaps filled with 0xFF. Records 00
// (data), 01 (end), 02 (extended segment address) and 04 (extended linear
// address) are used; 03 and 05 (start addresses) are checked and ignored.
// A UTF-8 byte order mark before the first record and DOS end-of-file bytes
// (0x1A) after the last are taken as editors and older tools write them;
// anything else that is not a record, also after the end-of-file record, is
// refused. Errors read "<name>:<line>: <what>", or "<name>: <what>" for the
// whole file. `lowest_address`, when given, receives the lowest address that a
// data record wrote (0 for an image without data).
Expected<std::vector<std::uint8_t>> ParseIntelHex(std::string_view text, std::string_view name,
                                                   std::size_t max_size = kMaxImageSize,
                                                   std::uint32_t* lowest_address = nullptr);

}  // namespace pkgflash
