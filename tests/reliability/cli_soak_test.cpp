// The largest package programmed three times in a row by `pkgflash program`,
// each time into a fresh simulated product on an unthrottled line: every run
// completes, the flash comes out the same each time, and the command's peak
// memory does not grow from run to run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/simulated_product.h"
#include "tests/reliability/measured_process.h"
#include "tests/reliability/soak_support.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;

TEST(CliSoak, LargestPackageThreeTimesGivesTheSameFlashInFlatMemory) {
  PKGFLASH_SKIP_UNLESS_SOAK();
  ScratchDir scratch;
  const std::string package = scratch.Write("soak.pkg", SoakPackage()).string();
  std::vector<std::vector<std::uint8_t>> first_flash;
  std::vector<long> peaks;
  for (int run = 0; run < kSoakRuns; ++run) {
    SCOPED_TRACE(run);
    sim::SimulatedProduct product(SoakTargets());
    std::string error;
    ASSERT_TRUE(product.Start(&error)) << error;
    const auto started = std::chrono::steady_clock::now();
    MeasuredProcess program(PKGFLASH_EXECUTABLE, {"program", package, "--port", product.port_path()});
    ASSERT_TRUE(program.Wait(1200s)) << "run " << run << " did not end";
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(program.exit_status(), 0) << program.err();
    for (int entry = 0; entry < kSoakEntries; ++entry) {
      const std::vector<std::uint8_t> flash = product.Flash(SoakTarget(entry));
      EXPECT_TRUE(product.FlashHoldsImage(SoakTarget(entry), SoakImage(entry))) << "entry " << entry;
      if (run == 0) {
        first_flash.push_back(flash);
      } else {
        EXPECT_EQ(flash, first_flash[static_cast<std::size_t>(entry)]) << "entry " << entry;
      }
    }
    peaks.push_back(program.peak_resident_kib());
    std::printf("soak run %d: %.1f s, peak resident %ld KiB, CPU %.1f s\n", run + 1, seconds,
                program.peak_resident_kib(), std::chrono::duration<double>(program.cpu_time()).count());
    std::fflush(stdout);
  }
  // Each run is a process of its own; what one run needs, the next needs too.
  for (long peak : peaks) EXPECT_LE(peak, peaks.front() + 1024) << "peak resident KiB grew";
}

}  // namespace
}  // namespace pkgflash::test
