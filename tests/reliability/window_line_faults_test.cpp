// The window against a line that misbehaves, over a real pseudo-terminal with
// the simulated product on its other side: the product unplugged during a run
// or before it, a device chosen as the package, and a line full of random
// bytes. The window and the product share this process; CPU time is measured
// while the product is gone, so it is the window's.
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "sim/simulated_product.h"
#include "tests/app/window_fixture.h"
#include "tests/support/process_resources.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using sim::ReceivedEvent;

const TargetId kMotor = [] { TargetId id; id.fill(1); return id; }();

std::size_t Count(const std::vector<ReceivedEvent>& events, ReceivedEvent::Kind kind) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [kind](const ReceivedEvent& e) { return e.kind == kind; }));
}

Bytes Image(std::uint32_t size, std::uint8_t first) {
  Bytes image(size);
  for (std::uint32_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(first + i);
  return image;
}

// CPU time over wall time while `wait` runs the message loop.
template <typename Wait>
double CpuShare(Wait wait) {
  const auto cpu_before = ProcessCpuTime();
  const auto wall_before = std::chrono::steady_clock::now();
  wait();
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  return std::chrono::duration<double>(ProcessCpuTime() - cpu_before) / wall;
}

class WindowLineFaults : public WindowTest {
 protected:
  void StartProduct(sim::FaultOptions faults = {}) {
    product_ = std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{kMotor}, faults);
    std::string error;
    ASSERT_TRUE(product_->Start(&error)) << error;
  }
  void LoadForRun(std::uint32_t size) {
    PackageBytes package;
    package.Header("line faults", 1).Entry(1, "motor", size, 3);
    Load(scratch_.Write("product.pkg", package.bytes));
    ASSERT_TRUE(Enabled("ButtonBootCancel"));
    Control<QComboBox>("ComboBoxPort")->setEditText(QString::fromStdString(product_->port_path()));
  }
  void PressBootCancel() { Control<QPushButton>("ButtonBootCancel")->click(); }
  bool WaitForEvents(ReceivedEvent::Kind kind, std::size_t count) {
    return QTest::qWaitFor([&] { return Count(product_->Events(), kind) >= count; }, 10000);
  }
  void TearDown() override {
    WindowTest::TearDown();
    product_.reset();
  }

  std::unique_ptr<sim::SimulatedProduct> product_;
};

// The product is unplugged (its end of the pseudo-terminal closed) while the
// window transfers or probes: the run ends at once with the port-lost box,
// never in a time-out and never probing for ever.
struct Unplug {
  const char* name;
  sim::FaultOptions faults;
  ReceivedEvent::Kind unplug_after;  // three of these
};
void PrintTo(const Unplug& c, std::ostream* out) { *out << c.name; }

class WindowUnplugged : public WindowLineFaults, public ::testing::WithParamInterface<Unplug> {};

TEST_P(WindowUnplugged, EndsTheRunAtOnceWithThePortLostBox) {
  StartProduct(GetParam().faults);
  LoadForRun(256 * 1024);  // longer than the test takes to unplug
  const QString port = QString::fromStdString(product_->port_path());
  ModalDriver driver(form_.get());
  QString status_under_box;
  driver.AcknowledgeMessage([&] { status_under_box = StatusText(); });
  PressBootCancel();
  ASSERT_TRUE(WaitForEvents(GetParam().unplug_after, 3));
  product_->HangUp();
  const auto unplugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(QTest::qWaitFor([&] { return driver.AllHandled(); }, 20000)) << "no end after the line was hung up";
  // Well before the 2.5 s a time-out would take.
  EXPECT_LT(std::chrono::steady_clock::now() - unplugged, 1500ms);
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, QStringLiteral("Потеряна связь через порт ") + port + QStringLiteral(" !"));
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  EXPECT_EQ(status_under_box, QStringLiteral("Связь с контроллером потеряна !"));
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Загрузить !"));
  EXPECT_TRUE(Enabled("ButtonOpen"));
  EXPECT_FALSE(form_->programming_run().run_active);
}

INSTANTIATE_TEST_SUITE_P(DuringARun, WindowUnplugged,
                         ::testing::Values(Unplug{"while_transferring", {}, ReceivedEvent::Kind::kWriteBlock},
                                           Unplug{"while_probing", sim::FaultOptions{.silent = true},
                                                  ReceivedEvent::Kind::kProbe}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(WindowLineFaults, ProductUnpluggedBeforeTheStartFailsAtStage0) {
  StartProduct();
  LoadForRun(1000);
  const QString port = QString::fromStdString(product_->port_path());
  product_->HangUp();
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  PressBootCancel();
  ASSERT_TRUE(driver.AllHandled());
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, QStringLiteral("Невозможно открыть порт ") + port +
                                           QStringLiteral(" (stage 0) !!!"));
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Загрузить !"));
  EXPECT_FALSE(form_->programming_run().run_active);
}

// A terminal device as the package: a read from it would wait for bytes that
// never come. (Folders and FIFOs are tested with the other loading failures.)
TEST_F(WindowLineFaults, DeviceChosenAsThePackageIsRefusedAtOnce) {
  StartProduct(sim::FaultOptions{.silent = true});
  const auto started = std::chrono::steady_clock::now();
  const std::vector<SeenMessage> messages = Load(product_->port_path(), 1, true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, QStringLiteral("Невозможно открыть файл !"));
  EXPECT_EQ(messages[0].caption, QStringLiteral("Ошибка"));
  EXPECT_FALSE(Enabled("ButtonBootCancel"));
  EXPECT_EQ(Text("EditFileName"), QString());
}

// Random bytes at full rate the whole time, the replies among them: the run
// ends one of the two clean ways and the process's memory stays flat.
TEST_F(WindowLineFaults, GarbageAtFullRateEndsCleanlyWithFlatMemory) {
  constexpr std::uint32_t kSize = 8 * 1024;
  StartProduct(sim::FaultOptions{.garbage = true, .seed = 11});
  LoadForRun(kSize);
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  PressBootCancel();
  QTest::qWait(300);
  const long settled = OwnResidentKib();
  long highest = settled;
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (!driver.AllHandled() && std::chrono::steady_clock::now() < limit) {
    QTest::qWait(100);
    highest = std::max(highest, OwnResidentKib());
  }
  ASSERT_TRUE(driver.AllHandled()) << "no end within 120 s";
  ASSERT_EQ(driver.messages().size(), 1u);
  const QString text = driver.messages()[0].text;
  if (text == QStringLiteral("Загрузка удачно завершена !")) {
    EXPECT_TRUE(product_->FlashHoldsImage(kMotor, Image(kSize, 3)));
  } else {
    EXPECT_EQ(text, QStringLiteral("Таймаут во время загрузки !"));
  }
  EXPECT_FALSE(form_->programming_run().run_active);
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LT(highest - settled, 4096) << "resident memory grew from " << settled << " KiB to " << highest << " KiB";
  }
  std::printf("garbage run: \"%s\", resident %ld KiB settled, %ld KiB highest\n", text.toStdString().c_str(),
              settled, highest);
}

}  // namespace
}  // namespace pkgflash::test
