// The largest package programmed three times in a row by `pkgflash program`,
// each time into a fresh simulated product on an unthrottled line: every run
// completes, the flash comes out the same each time, and the command's memory
// does not grow while it sends block after block.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/simulated_product.h"
#include "tests/support/child_process.h"
#include "tests/support/process_resources.h"
#include "tests/support/soak_support.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;

TEST(CliSoak, LargestPackageThreeTimesGivesTheSameFlashInFlatMemory) {
  PKGFLASH_SKIP_UNLESS_SOAK();
  ScratchDir scratch;
  const std::string package = scratch.Write("soak.pkg", SoakPackage()).string();
  std::vector<std::vector<std::uint8_t>> first_flash;
  for (int run = 0; run < kSoakRuns; ++run) {
    SCOPED_TRACE(run);
    sim::SimulatedProduct product(SoakTargets());
    std::string error;
    ASSERT_TRUE(product.Start(&error)) << error;
    const auto started = std::chrono::steady_clock::now();
    ChildProcess program(PKGFLASH_EXECUTABLE, {"program", package, "--port", product.port_path()});
    // Resident memory once the first entry is done, and the most it reaches
    // after that: a leak per block would show as growth over the 31250 blocks.
    long after_first_entry = 0;
    long highest = 0;
    const auto limit = started + 1200s;
    while (!program.Wait(250ms) && std::chrono::steady_clock::now() < limit) {
      const long now = program.ResidentKib();
      if (after_first_entry == 0 && product.FlashHoldsImage(SoakTarget(0), SoakImage(0))) {
        after_first_entry = now;
      } else if (after_first_entry != 0) {
        highest = std::max(highest, now);
      }
    }
    ASSERT_TRUE(program.Wait(0ms)) << "run " << run << " did not end";
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(program.exit_status(), 0) << program.err();
    ExpectSoakFlash(product, run, first_flash);
    EXPECT_GT(after_first_entry, 0);
    EXPECT_LE(highest, after_first_entry + 512) << "resident KiB grew during the run";
    std::printf("soak run %d: %.1f s, resident %ld KiB after the first entry, %ld KiB at most after it, "
                "peak resident %ld KiB, CPU %.1f s\n",
                run + 1, seconds, after_first_entry, highest, program.peak_resident_kib(),
                std::chrono::duration<double>(program.cpu_time()).count());
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace pkgflash::test
