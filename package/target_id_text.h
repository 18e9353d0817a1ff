#pragma once

#include <string>
#include <string_view>

#include "package/expected.h"
#include "package/firmware_package.h"

namespace pkgflash {

// The 16 bytes as 32 lowercase hex digits.
std::string TargetIdHex(const TargetId& target_id);

// Either exactly 32 hex digits (either case), or a printable ASCII text of at
// most 16 characters padded with zero bytes; never empty.
Expected<TargetId> ParseTargetId(std::string_view text);

}  // namespace pkgflash
