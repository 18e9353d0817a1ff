#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace pkgflash::sim {

// The 16 raw bytes that name one controller on the line.
using TargetId = std::array<std::uint8_t, 16>;

// Reads a target id as a user types it: 32 hex digits give the 16 bytes in
// order; any other text of at most 16 printable ASCII characters gives its
// bytes padded with zeros (the empty text: sixteen zero bytes). Nothing else
// is an id.
std::optional<TargetId> ParseTargetIdText(const std::string& text);

// The id as 32 lower-case hex digits, byte 0 first (the dump file names).
std::string TargetIdHex(const TargetId& id);

}  // namespace pkgflash::sim
