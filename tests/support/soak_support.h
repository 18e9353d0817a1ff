#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sim/simulated_product.h"
#include "sim/target_id.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {

// The largest package: 16 entries of 500000 bytes, each image different.
inline constexpr int kSoakEntries = 16;
inline constexpr std::uint32_t kSoakImageSize = 500000;
inline constexpr int kSoakRuns = 3;

inline sim::TargetId SoakTarget(int entry) {
  sim::TargetId target;
  target.fill(static_cast<std::uint8_t>(0x40 + entry));
  return target;
}
inline std::uint8_t SoakFirstByte(int entry) { return static_cast<std::uint8_t>(entry * 17); }

inline Bytes SoakPackage() {
  PackageBytes package;
  package.Header("soak", kSoakEntries);
  for (int entry = 0; entry < kSoakEntries; ++entry) {
    package.Entry(static_cast<std::uint8_t>(0x40 + entry), "soak", kSoakImageSize, SoakFirstByte(entry));
  }
  return package.bytes;
}

inline Bytes SoakImage(int entry) {
  Bytes image(kSoakImageSize);
  for (std::uint32_t i = 0; i < kSoakImageSize; ++i) image[i] = static_cast<std::uint8_t>(SoakFirstByte(entry) + i);
  return image;
}

inline std::vector<sim::TargetId> SoakTargets() {
  std::vector<sim::TargetId> targets;
  for (int entry = 0; entry < kSoakEntries; ++entry) targets.push_back(SoakTarget(entry));
  return targets;
}

// Each entry's image is in the product's flash, and after the first run the
// flash is byte for byte what the first run left (`first_flash`, filled by it).
inline void ExpectSoakFlash(const sim::SimulatedProduct& product, int run,
                            std::vector<std::vector<std::uint8_t>>& first_flash) {
  for (int entry = 0; entry < kSoakEntries; ++entry) {
    const std::vector<std::uint8_t> flash = product.Flash(SoakTarget(entry));
    EXPECT_TRUE(product.FlashHoldsImage(SoakTarget(entry), SoakImage(entry))) << "entry " << entry;
    if (run == 0) {
      first_flash.push_back(flash);
    } else {
      EXPECT_EQ(flash, first_flash[static_cast<std::size_t>(entry)]) << "entry " << entry;
    }
  }
}

// The soak takes minutes: it runs in its own step (PKGFLASH_SOAK=1, ctest -L soak).
#define PKGFLASH_SKIP_UNLESS_SOAK()                                                  \
  do {                                                                               \
    if (std::getenv("PKGFLASH_SOAK") == nullptr) GTEST_SKIP() << "set PKGFLASH_SOAK=1"; \
  } while (false)

}  // namespace pkgflash::test
