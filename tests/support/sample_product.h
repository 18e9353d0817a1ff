#pragma once

// The product most command-line tests program: one controller whose target
// id is sixteen bytes 0x11, and the package "demo" with its one entry "ctrl",
// an image of 3000 bytes counting up from 5.

#include <cstdint>

#include "sim/target_id.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {

inline constexpr std::uint32_t kSampleImageSize = 3000;

inline sim::TargetId SampleTarget() {
  sim::TargetId t;
  t.fill(0x11);
  return t;
}

inline Bytes SampleImage() {
  Bytes b(kSampleImageSize);
  for (std::uint32_t i = 0; i < kSampleImageSize; ++i) b[i] = static_cast<std::uint8_t>(5 + i);
  return b;
}

inline Bytes SamplePackage() {
  PackageBytes package;
  package.Header("demo", 1);
  package.Entry(0x11, "ctrl", kSampleImageSize, 5);
  return package.bytes;
}

}  // namespace pkgflash::test
