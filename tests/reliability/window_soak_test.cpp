// The largest package programmed three times in a row through the window, each
// time into a fresh simulated product on an unthrottled line: every run
// completes, the flash comes out the same each time, and the process's memory
// after a run is what it was after the first.
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdio>

#include "sim/simulated_product.h"
#include "tests/app/window_fixture.h"
#include "tests/support/process_resources.h"
#include "tests/support/soak_support.h"

namespace pkgflash::test {
namespace {

using WindowSoak = WindowTest;

TEST_F(WindowSoak, LargestPackageThreeTimesGivesTheSameFlashInFlatMemory) {
  PKGFLASH_SKIP_UNLESS_SOAK();
  Load(scratch_.Write("soak.pkg", SoakPackage()));
  ASSERT_TRUE(Enabled("ButtonBootCancel"));
  std::vector<std::vector<std::uint8_t>> first_flash;
  std::vector<long> resident;
  for (int run = 0; run < kSoakRuns; ++run) {
    SCOPED_TRACE(run);
    {
      sim::SimulatedProduct product(SoakTargets());
      std::string error;
      ASSERT_TRUE(product.Start(&error)) << error;
      Control<QComboBox>("ComboBoxPort")->setEditText(QString::fromStdString(product.port_path()));
      ModalDriver driver(form_.get());
      driver.AcknowledgeMessage();
      const auto started = std::chrono::steady_clock::now();
      Control<QPushButton>("ButtonBootCancel")->click();
      ASSERT_TRUE(QTest::qWaitFor([&] { return driver.AllHandled(); }, 1200 * 1000)) << "run did not end";
      const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      ASSERT_EQ(driver.messages().size(), 1u);
      ASSERT_EQ(driver.messages()[0].text, QStringLiteral("Загрузка удачно завершена !"));
      ExpectSoakFlash(product, run, first_flash);
      std::printf("soak run %d: %.1f s\n", run + 1, seconds);
    }
    // Measured with the product gone: what is left is the window's.
    QTest::qWait(200);
    resident.push_back(OwnResidentKib());
    std::printf("after soak run %d: resident %ld KiB, peak resident %ld KiB\n", run + 1, resident.back(),
                OwnPeakResidentKib());
    std::fflush(stdout);
  }
  for (long kib : resident) EXPECT_LE(kib, resident.front() + 1024) << "resident KiB grew between runs";
}

}  // namespace
}  // namespace pkgflash::test
