#pragma once

#include <string_view>

#include "error/error.h"
#include "package/firmware_package.h"
#include "package/target_id_text.h"

// The simulated product names its controllers by the package's target id; the
// older sim:: spellings stay for the code that still uses them.
namespace pkgflash::sim {

using pkgflash::TargetId;
using pkgflash::TargetIdHex;

inline Expected<TargetId> ParseTargetIdText(std::string_view text) { return ParseTargetId(text); }

}  // namespace pkgflash::sim
