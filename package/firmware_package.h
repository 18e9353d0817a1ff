#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/target_id.h"

namespace pkgflash {

inline constexpr std::size_t kMaxEntries = 16;
inline constexpr std::uint32_t kMaxImageSize = 500000;
inline constexpr std::size_t kTextFieldSize = 32;

// A 32-byte text: ends at its first zero byte, or fills the field.
using TextField = std::array<std::uint8_t, kTextFieldSize>;

struct PackageEntry {
  TargetId target_id{};
  TextField description{};  // Windows-1251 once loaded
  std::uint32_t size = 0;
  std::unique_ptr<std::uint8_t[]> data;  // exactly `size` bytes; null = absent
};

struct FirmwarePackage {
  TextField description{};  // Windows-1251 once loaded
  std::int32_t file_count = 0;
  std::array<PackageEntry, kMaxEntries> entries;
};

// Releases every present image buffer of all 16 entries, whatever file_count says.
void ReleaseImages(FirmwarePackage& package);

}  // namespace pkgflash
