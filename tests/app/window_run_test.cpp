// "Загрузить !" in the real window, over a real pseudo-terminal with the
// simulated product on its other side: completion, time-out, cancel, a start
// that is refused, and a close during a run.
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "digest/sha256.h"
#include "sim/simulated_product.h"
#include "tests/app/screenshots.h"
#include "tests/app/window_fixture.h"
#include "tests/runlog/file_size_limit.h"

namespace pkgflash::test {
namespace {

using sim::FaultOptions;
using sim::ReceivedEvent;
using sim::SimulatedProduct;
using namespace std::chrono_literals;

// Target ids made of one repeated byte; in the failure texts and log records below they appear as
// "0101…01" and "0202…02", 32 hex digits each.
const TargetId kMotor = [] { TargetId id; id.fill(1); return id; }();
const TargetId kPanel = [] { TargetId id; id.fill(2); return id; }();

// The image's bytes count up from `first` and wrap at 256, so a misplaced or wrongly stored byte
// changes the content; for example, Image(4, 0xFE) is FE FF 00 01.
Bytes Image(std::uint32_t size, std::uint8_t first) {
  Bytes image(size);
  for (std::uint32_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(first + i);
  return image;
}

// Counts the events of one kind, for any target when `target` is null, or only those addressed to
// *target.
std::size_t Count(const std::vector<ReceivedEvent>& events, ReceivedEvent::Kind kind,
                  const TargetId* target = nullptr) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const ReceivedEvent& e) {
    return e.kind == kind && (!target || e.target == *target);
  }));
}

// Window tests with a SimulatedProduct on the other end of the port; each test starts its own
// product with the targets and faults it needs.
class WindowRun : public WindowTest {
 protected:
  void StartProduct(std::vector<TargetId> targets, FaultOptions faults = {}) {
    product_ = std::make_unique<SimulatedProduct>(std::move(targets), faults);
    std::string error;
    // An ASSERT in a void helper leaves only this helper, so a product that fails to start still
    // lets the calling test go on, but with its failure recorded.
    ASSERT_TRUE(product_->Start(&error)) << error;
  }
  // Loads the package through "Обзор" and types the product's port into the port field.
  void LoadForRun(const Bytes& package) {
    Load(scratch_.Write("product.pkg", package));
    ASSERT_TRUE(Enabled("ButtonBootCancel"));
    // The port is typed after the load, as edit text, so the run opens the product's
    // pseudo-terminal path rather than a listed COM name.
    Control<QComboBox>("ComboBoxPort")->setEditText(QString::fromStdString(product_->port_path()));
  }
  void PressBootCancel() { Control<QPushButton>("ButtonBootCancel")->click(); }
  // Both timers stopped is the idle state every test below expects once a run has ended, whether
  // it succeeded, failed or was cancelled.
  bool TimersOff() const {
    return !Control<QTimer>("TimerProto")->isActive() && !Control<QTimer>("TimerBoot")->isActive();
  }
  std::size_t Probes(const TargetId& target) const {
    return Count(product_->Events(), ReceivedEvent::Kind::kProbe, &target);
  }
  // Waits, with the message loop running, for `done`.
  static bool WaitFor(const std::function<bool()>& done, int ms) { return QTest::qWaitFor(done, ms); }

  // The form is destroyed before the simulated product, so the window lets go of its end of the
  // port before the other end is stopped.
  void TearDown() override {
    WindowTest::TearDown();
    product_.reset();
  }

  std::unique_ptr<SimulatedProduct> product_;
};

// Revision 2 (numbered acknowledgements and the image check) and revision 1
// show the window the same way.
class WindowRunRevisions : public WindowRun, public ::testing::WithParamInterface<unsigned> {};

TEST_P(WindowRunRevisions, ProgramsEveryEntryAndShowsTheEnd) {
  // Bootloaders without the 32-bit check: the run checks with 0x0004.
  StartProduct({kMotor, kPanel}, FaultOptions{.revision = GetParam(), .check32 = false});
  const Bytes motor = Image(1000, 0x10);
  const Bytes panel = Image(512, 0x80);
  PackageBytes package;
  package.Header("product", 2).Entry(1, "motor", 1000, 0x10).Entry(2, "panel", 512, 0x80);
  LoadForRun(package.bytes);

  ModalDriver driver(form_.get());
  bool timers_off_under_box = false;
  QString status_under_box;
  // The callback runs while the end-of-run box is still up, so it captures the window's state at
  // the moment the box is shown, before the acknowledgement returns control to the form.
  driver.AcknowledgeMessage([&] {
    timers_off_under_box = TimersOff();
    status_under_box = StatusText();
    SaveScreenshot(form_.get(), QStringLiteral("completed"));
  });
  PressBootCancel();
  // Right after the press the run is already active: the first entry is shown, the status is the
  // probing one, both timers run, and TimerBoot has gone from 1000 ms to 100 ms.
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Отмента"));
  EXPECT_TRUE(Enabled("ButtonBootCancel"));
  EXPECT_FALSE(Enabled("ButtonOpen"));
  EXPECT_EQ(Text("LabelFiles"), QStringLiteral("Файлы: 1/2"));
  EXPECT_EQ(Text("LabelFileDesc"), QStringLiteral("Текущий: motor"));
  EXPECT_EQ(StatusText(), QStringLiteral("Ожидание ответа контроллера..."));
  EXPECT_TRUE(Control<QTimer>("TimerProto")->isActive());
  EXPECT_TRUE(Control<QTimer>("TimerBoot")->isActive());
  EXPECT_EQ(Control<QTimer>("TimerBoot")->interval(), 100);
  EXPECT_TRUE(form_->programming_run().run_active);
  SaveScreenshot(form_.get(), QStringLiteral("running"));

  // The whole run happens inside the message loop that WaitFor spins; the single box is the run's
  // end.
  ASSERT_TRUE(WaitFor([&] { return driver.AllHandled(); }, 30000)) << "no end of run";
  ASSERT_TRUE(driver.unexpected().isEmpty()) << driver.unexpected().join(QLatin1Char('\n')).toStdString();
  ASSERT_EQ(driver.messages().size(), 1u);
  const SeenMessage& box = driver.messages()[0];
  EXPECT_EQ(box.text, QStringLiteral("Загрузка удачно завершена !"));
  EXPECT_EQ(box.caption, QStringLiteral("Удачно !"));
  EXPECT_EQ(box.icon, QMessageBox::NoIcon);
  EXPECT_EQ(box.buttons.size(), 1);
  EXPECT_TRUE(timers_off_under_box);
  EXPECT_EQ(status_under_box, QStringLiteral("Пакет успешно загружен в изделие !"));

  EXPECT_EQ(Text("LabelFiles"), QStringLiteral("Файлы: 2/2"));
  EXPECT_EQ(Position("ProgressBarFiles"), 100);
  EXPECT_EQ(Text("LabelFileDesc"), QStringLiteral("Текущий: panel"));
  EXPECT_EQ(Position("ProgressBarCurFile"), 50);  // shown at the send of the last block
  EXPECT_EQ(StatusText(), QStringLiteral("Пакет успешно загружен в изделие !"));
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Загрузить !"));
  EXPECT_TRUE(Enabled("ButtonBootCancel"));
  EXPECT_TRUE(Enabled("ButtonOpen"));
  EXPECT_TRUE(TimersOff());
  EXPECT_FALSE(form_->programming_run().run_active);
  // The package stays loaded for the next run.
  EXPECT_EQ(Text("LabelPkgDesc"), QStringLiteral("Пакет: product"));
  EXPECT_NE(form_->package().entries[0].data, nullptr);

  // Both images must be in the simulated flash byte for byte, each at its own target.
  EXPECT_TRUE(product_->FlashHoldsImage(kMotor, motor));
  EXPECT_TRUE(product_->FlashHoldsImage(kPanel, panel));
  EXPECT_GE(Probes(kPanel), 1u);  // the second entry was probed with its own id
  // Image checks are counted only under revision 2, once per entry: two entries give 2, and
  // revision 1 gives 0.
  EXPECT_EQ(Count(product_->Events(), ReceivedEvent::Kind::kCheckImage), GetParam() == 2 ? 2u : 0u);
  SaveScreenshot(form_.get(), QStringLiteral("after"));
}

// The name generator gives readable names such as
// Revisions/WindowRunRevisions.ProgramsEveryEntryAndShowsTheEnd/revision_2.
INSTANTIATE_TEST_SUITE_P(Revisions, WindowRunRevisions, ::testing::Values(2u, 1u),
                         [](const auto& param_info) { return "revision_" + std::to_string(param_info.param); });

// A controller that refuses a block, or whose image check fails: the run ends
// at once with a box that names the controller and the cause.
struct FailureCase {
  // The parameter's name for test names and printing, the product's fault, the box text, and the
  // status that must be shown while the box is up.
  const char* name;
  FaultOptions faults;
  QString text;
  QString status;
};
// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WindowRunFailures : public WindowRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WindowRunFailures, EndWithABoxNamingTheController) {
  StartProduct({kMotor}, GetParam().faults);
  PackageBytes package;
  package.Header("product", 1).Entry(1, "motor", 1000, 0x10);
  LoadForRun(package.bytes);
  ModalDriver driver(form_.get());
  QString status_under_box;
  driver.AcknowledgeMessage([&] { status_under_box = StatusText(); });
  PressBootCancel();
  ASSERT_TRUE(WaitFor([&] { return driver.AllHandled(); }, 30000)) << "no end of run";
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, GetParam().text);
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  EXPECT_EQ(status_under_box, GetParam().status);
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Загрузить !"));
  EXPECT_TRUE(Enabled("ButtonOpen"));
  EXPECT_TRUE(TimersOff());
  EXPECT_FALSE(form_->programming_run().run_active);
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, WindowRunFailures,
    ::testing::Values(
        FailureCase{"refused_block", FaultOptions{.refuse_block = 1},
                    QStringLiteral("Контроллер «motor» (01010101010101010101010101010101) отказался принять блок 2: "
                                   "прочитанное из памяти не совпадает с записанным !"),
                    QStringLiteral("Контроллер отказался принять прошивку !")},
        FailureCase{"wrongly_stored_byte", FaultOptions{.wrong_byte_at = 999},
                    QStringLiteral("Контроллер «motor» (01010101010101010101010101010101): прошивка в памяти не "
                                   "совпадает с образом !"),
                    QStringLiteral("Прошивка в контроллере не совпадает с образом !")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A product that never acknowledges: block 0 is sent, resent until five sends have gone out, and
// then the run ends in a time-out.
TEST_F(WindowRun, FiveUnacknowledgedSendsEndInATimeOutAndANewStartProbesAgain) {
  FaultOptions faults;
  faults.never_acknowledge = true;
  StartProduct({kMotor}, faults);
  PackageBytes package;
  package.Header("product", 1).Entry(1, "motor", 300);
  LoadForRun(package.bytes);

  ModalDriver driver(form_.get());
  bool timers_off_under_box = false;
  QString status_under_box;
  driver.AcknowledgeMessage([&] {
    timers_off_under_box = TimersOff();
    status_under_box = StatusText();
  });
  PressBootCancel();
  ASSERT_TRUE(WaitFor([&] { return driver.AllHandled(); }, 30000)) << "no time-out";
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, QStringLiteral("Таймаут во время загрузки !"));
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  EXPECT_EQ(driver.messages()[0].icon, QMessageBox::NoIcon);
  EXPECT_TRUE(timers_off_under_box);
  EXPECT_EQ(status_under_box, QStringLiteral("Таймаут во время загрузки контроллера !"));

  EXPECT_EQ(StatusText(), QStringLiteral("Таймаут во время загрузки контроллера !"));
  EXPECT_EQ(Text("LabelFiles"), QStringLiteral("Файлы: 1/1"));
  EXPECT_EQ(Text("LabelFileDesc"), QStringLiteral("Текущий: motor"));
  // No block was ever acknowledged, so the current file's bar stays at 0.
  EXPECT_EQ(Position("ProgressBarCurFile"), 0);
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Загрузить !"));
  EXPECT_TRUE(Enabled("ButtonOpen"));
  EXPECT_TRUE(TimersOff());

  std::vector<ReceivedEvent> blocks;
  for (const ReceivedEvent& e : product_->Events())
    if (e.kind == ReceivedEvent::Kind::kWriteBlock) blocks.push_back(e);
  // Exactly five sends, all of block 0: a resend repeats the same block and never moves on.
  ASSERT_EQ(blocks.size(), 5u);
  for (const ReceivedEvent& e : blocks) EXPECT_EQ(e.block, 0);
  // Resends every 500 ms: the timers can be late, never early.
  EXPECT_GE(blocks.back().at - blocks.front().at, 1900ms);
  SaveScreenshot(form_.get(), QStringLiteral("timed-out"));

  // The next start begins at entry 0 with probing.
  const std::size_t probes_before = Probes(kMotor);
  PressBootCancel();
  EXPECT_EQ(StatusText(), QStringLiteral("Ожидание ответа контроллера..."));
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Отмента"));
  EXPECT_EQ(form_->programming_run().current_file, 0);
  EXPECT_TRUE(WaitFor([&] { return Probes(kMotor) > probes_before; }, 5000));
  PressBootCancel();
  EXPECT_TRUE(TimersOff());
}

TEST_F(WindowRun, CancelWhileProbingShowsNoMessage) {
  FaultOptions faults;
  // A silent product never answers, so the run stays in probing until it is cancelled.
  faults.silent = true;
  StartProduct({kMotor}, faults);
  PackageBytes package;
  package.Header("product", 1).Entry(1, "motor", 300);
  LoadForRun(package.bytes);

  ModalDriver driver(form_.get());  // expects no dialog at all
  PressBootCancel();
  ASSERT_TRUE(WaitFor([&] { return Probes(kMotor) >= 3; }, 5000));
  std::vector<ReceivedEvent> probes = product_->Events();
  // The first three events are taken as probes; two 100 ms gaps make 200 ms, and the bound is set
  // at 190 ms.
  EXPECT_GE(probes[2].at - probes[0].at, 190ms);  // one probe every 100 ms
  EXPECT_EQ(StatusText(), QStringLiteral("Ожидание ответа контроллера..."));

  PressBootCancel();
  EXPECT_EQ(StatusText(), QStringLiteral("Программирование прервано !"));
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Загрузить !"));
  EXPECT_TRUE(Enabled("ButtonOpen"));
  EXPECT_TRUE(TimersOff());
  EXPECT_FALSE(form_->programming_run().run_active);
  EXPECT_EQ(Text("LabelFiles"), QStringLiteral("Файлы: 1/1"));
  EXPECT_EQ(Text("LabelFileDesc"), QStringLiteral("Текущий: motor"));
  const std::size_t probes_at_cancel = Probes(kMotor);
  // 300 ms is three probe periods; an unchanged count shows that the cancel stopped the probing
  // itself, not only what the window shows.
  QTest::qWait(300);
  EXPECT_EQ(Probes(kMotor), probes_at_cancel);
  EXPECT_TRUE(driver.unexpected().isEmpty()) << driver.unexpected().join(QLatin1Char('\n')).toStdString();
  SaveScreenshot(form_.get(), QStringLiteral("cancelled"));
}

// As the tool runs it: the application's loop ends when its window closes,
// whatever the run is doing, and no message comes up.
TEST_F(WindowRun, ClosingTheWindowDuringARunEndsTheLoopWithoutAMessage) {
  FaultOptions faults;
  faults.silent = true;
  StartProduct({kMotor}, faults);
  PackageBytes package;
  package.Header("product", 1).Entry(1, "motor", 300);
  LoadForRun(package.bytes);

  ModalDriver driver(form_.get());
  bool was_running = false;
  // The press and the close come from timers because the loop is run by QApplication::exec below;
  // the close comes 350 ms in, after at least one 100 ms probe.
  QTimer::singleShot(0, [&] { PressBootCancel(); });
  QTimer::singleShot(350, [&] {
    was_running = form_->programming_run().run_active && Probes(kMotor) >= 1;
    form_->close();
  });
  // A loop that never ends would be stopped here with 1, which the check below tells apart from
  // the 0 of a loop ended by the close.
  QTimer::singleShot(10000, [] { QApplication::exit(1); });  // the loop did not end
  // Quitting on the last closed window is turned on only for this exec, as main turns it off for
  // the other tests.
  QApplication::setQuitOnLastWindowClosed(true);
  const int loop_result = QApplication::exec();
  QApplication::setQuitOnLastWindowClosed(false);
  EXPECT_EQ(loop_result, 0);
  EXPECT_TRUE(was_running);
  EXPECT_FALSE(form_->isVisible());
  // The form is destroyed and the loop spun for 100 ms, so any box raised during teardown reaches
  // the driver and shows up in unexpected().
  form_.reset();
  QTest::qWait(100);
  EXPECT_TRUE(driver.unexpected().isEmpty()) << driver.unexpected().join(QLatin1Char('\n')).toStdString();
}

// A start that cannot begin: its message, and the window as it was.
struct RefusedStart {
  const char* name;
  Bytes package;
  QString port;
  QString message;
};

void PrintTo(const RefusedStart& c, std::ostream* out) { *out << c.name; }

// Derived from WindowTest, not WindowRun: no product is started, because none of these starts gets
// as far as the port.
class WindowRefusedStart : public WindowTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(WindowRefusedStart, ShowsWhyAndChangesNothing) {
  const RefusedStart& c = GetParam();
  Load(scratch_.Write("product.pkg", c.package));
  Control<QComboBox>("ComboBoxPort")->setEditText(c.port);
  // The status is read before the press, so the test can show that the refused start left it as it
  // was.
  const QString status = StatusText();
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  Control<QPushButton>("ButtonBootCancel")->click();
  ASSERT_TRUE(driver.AllHandled());
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, c.message);
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  EXPECT_EQ(driver.messages()[0].icon, QMessageBox::NoIcon);
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Загрузить !"));
  EXPECT_TRUE(Enabled("ButtonBootCancel"));
  EXPECT_TRUE(Enabled("ButtonOpen"));
  EXPECT_EQ(StatusText(), status);
  // LabelFileDesc still reads plain "Текущий:", so no entry was started.
  EXPECT_EQ(Text("LabelFileDesc"), QStringLiteral("Текущий:"));
  EXPECT_FALSE(form_->programming_run().run_active);
  EXPECT_FALSE(Control<QTimer>("TimerProto")->isActive());
  EXPECT_FALSE(Control<QTimer>("TimerBoot")->isActive());
}

// One case for each reason: a port that cannot be opened, a package with no entries, and a usb:
// name that cannot be read.
INSTANTIATE_TEST_SUITE_P(
    EachReason, WindowRefusedStart,
    ::testing::Values(
        RefusedStart{"missing_port", PackageBytes().Header("p", 1).Entry(1, "e", 10).bytes,
                     QStringLiteral("/nonexistent/COM40"),
                     QStringLiteral("Невозможно открыть порт /nonexistent/COM40 (stage 0) !!!")},
        RefusedStart{"empty_package", PackageBytes().Header("p", 0).bytes, QStringLiteral("COM1"),
                     QStringLiteral("Пакет не содержит прошивок !")},
        // A typed usb: name is resolved as the command line resolves it.
        RefusedStart{"malformed_usb_name", PackageBytes().Header("p", 1).Entry(1, "e", 10).bytes,
                     QStringLiteral("usb:12"),
                     QStringLiteral("Неверное имя порта usb:12 !\nusb:12: expected usb:VID:PID or usb:VID:PID:SERIAL, "
                                    "VID and PID of 4 hex digits")}),
    [](const auto& test) { return std::string(test.param.name); });

// With --log the window records each entry and the product, and shows the
// run as it does without.
TEST_F(WindowRun, WritesTheRunLog) {
  StartProduct({kMotor, kPanel});
  const auto log = scratch_.path() / "run.jsonl";
  // The log is set before the package is loaded; the package's path and digest still end up in
  // every record.
  form_->UseRunLog(log.string(), "9.9.9-test");
  PackageBytes package;
  package.Header("product", 2).Entry(1, "motor", 1000, 0x10).Entry(2, "panel", 512, 0x80);
  LoadForRun(package.bytes);
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  PressBootCancel();
  ASSERT_TRUE(WaitFor([&] { return driver.AllHandled(); }, 30000)) << "no end of run";
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, QStringLiteral("Загрузка удачно завершена !"));

  const Bytes bytes = ReadFile(log);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // One record per entry plus one product record: 2 + 1 = 3 lines, in that order.
  ASSERT_EQ(lines.size(), 3u);
  const struct {
    std::string target_id, description;
    Bytes image;
  } entries[] = {{"01010101010101010101010101010101", "motor", Image(1000, 0x10)},
                 {"02020202020202020202020202020202", "panel", Image(512, 0x80)}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["record"], "entry");
    // Entries are numbered from 0 in the order of the package.
    EXPECT_EQ(lines[i]["entry"], i);
    EXPECT_EQ(lines[i]["target_id"], entries[i].target_id);
    EXPECT_EQ(lines[i]["description"], entries[i].description);
    EXPECT_EQ(lines[i]["image_sha256"], Sha256Hex(entries[i].image).value());
    // The product runs with default faults here, and each entry record gives revision 2 with its
    // image checked.
    EXPECT_EQ(lines[i]["revision"], 2);
    EXPECT_EQ(lines[i]["checked"], true);
    EXPECT_EQ(lines[i]["result"], "programmed");
  }
  EXPECT_EQ(lines[2]["record"], "product");
  EXPECT_EQ(lines[2]["result"], "programmed");
  EXPECT_EQ(lines[2]["entries_programmed"], 2);
  // Every record, entry or product, repeats the run-wide fields: tool version, port as typed,
  // package path and package digest.
  for (const auto& line : lines) {
    EXPECT_EQ(line["tool_version"], "9.9.9-test");
    EXPECT_EQ(line["port"], product_->port_path());
    EXPECT_EQ(line["package"], (scratch_.path() / "product.pkg").string());
    EXPECT_EQ(line["package_sha256"], Sha256Hex(package.bytes).value());
  }
}

// A port typed as a by-id name (a link to the device, as udev makes them)
// programs the product; the records name the port as typed and the device
// it leads to.
TEST_F(WindowRun, ProgramsThroughAByIdName) {
  StartProduct({kMotor});
  const auto by_id = scratch_.path() / "by-id";
  std::filesystem::create_directory(by_id);
  const auto link = by_id / "usb-FTDI_FT232R_USB_UART_A10000-if00-port0";
  std::filesystem::create_symlink(product_->port_path(), link);
  // canonical follows the link to the device itself; the records must name both the typed link and
  // this resolved path.
  const std::string device = std::filesystem::canonical(product_->port_path()).string();
  const auto log = scratch_.path() / "run.jsonl";
  form_->UseRunLog(log.string(), "9.9.9-test");
  PackageBytes package;
  package.Header("product", 1).Entry(1, "motor", 600, 0x10);
  LoadForRun(package.bytes);
  Control<QComboBox>("ComboBoxPort")->setEditText(QString::fromStdString(link.string()));
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  PressBootCancel();
  ASSERT_TRUE(WaitFor([&] { return driver.AllHandled(); }, 30000)) << "no end of run";
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, QStringLiteral("Загрузка удачно завершена !"));
  product_->Stop();
  EXPECT_TRUE(product_->FlashHoldsImage(kMotor, Image(600, 0x10)));

  const Bytes bytes = ReadFile(log);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["port"], link.string());
    EXPECT_EQ(record["device"]["path"], device);
  }
  // One entry record and one product record: 2 lines.
  EXPECT_EQ(lines, 2u);
}

// A log that cannot be opened is told at the start and at each press of
// "Загрузить !", and nothing is sent to the product.
TEST_F(WindowRun, NoRunStartsWithoutItsLog) {
  StartProduct({kMotor});
  // The parent folder does not exist, so opening fails with ENOENT; its strerror text is part of
  // the expected box.
  const auto log = scratch_.path() / "no-such-folder" / "run.jsonl";
  const QString expected = QStringLiteral("Невозможно открыть журнал %1 !\n%2\nЗагрузка невозможна без журнала.")
                               .arg(PathText(log), QString::fromLocal8Bit(std::strerror(ENOENT)));
  {
    ModalDriver driver(form_.get());
    driver.AcknowledgeMessage();
    // The box comes up within UseRunLog itself, so the messages are checked without spinning the
    // loop.
    form_->UseRunLog(log.string(), "9.9.9-test");
    ASSERT_EQ(driver.messages().size(), 1u);
    EXPECT_EQ(driver.messages()[0].text, expected);
    EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  }
  PackageBytes package;
  package.Header("product", 1).Entry(1, "motor", 1000, 0x10);
  LoadForRun(package.bytes);
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  PressBootCancel();
  ASSERT_TRUE(WaitFor([&] { return driver.AllHandled(); }, 5000));
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, expected);
  EXPECT_FALSE(form_->programming_run().run_active);
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Загрузить !"));
  QTest::qWait(300);  // a probe would have gone out after 100 ms
  EXPECT_TRUE(product_->Events().empty());
  // The failed open leaves no file behind, and the product saw nothing at all.
  EXPECT_FALSE(std::filesystem::exists(log));
}

// A record that cannot be written ends the run at once with a box: the
// second entry is never sent.
TEST_F(WindowRun, ARecordThatCannotBeWrittenEndsTheRun) {
  StartProduct({kMotor, kPanel});
  // On Linux, /dev/full opens but every write to it fails with ENOSPC, so the first entry record
  // fails right after the motor is programmed.
  form_->UseRunLog("/dev/full", "9.9.9-test");
  PackageBytes package;
  package.Header("product", 2).Entry(1, "motor", 1000, 0x10).Entry(2, "panel", 512, 0x80);
  LoadForRun(package.bytes);
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  PressBootCancel();
  ASSERT_TRUE(WaitFor([&] { return driver.AllHandled() && !form_->programming_run().run_active; }, 30000));
  ASSERT_TRUE(driver.unexpected().isEmpty()) << driver.unexpected().join(QLatin1Char('\n')).toStdString();
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text,
            QStringLiteral("Невозможно записать журнал /dev/full !\n%1\nИзделие не считается запрограммированным.")
                .arg(QString::fromLocal8Bit(std::strerror(ENOSPC))));
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  EXPECT_TRUE(TimersOff());
  // The motor was programmed before its record failed; no probe for the panel ever follows.
  EXPECT_TRUE(product_->FlashHoldsImage(kMotor, Image(1000, 0x10)));
  QTest::qWait(300);
  EXPECT_EQ(Probes(kPanel), 0u);
  EXPECT_EQ(StatusText(), QStringLiteral("Журнал не записан, изделие не запрограммировано !"));
}

// The product record is the last write of a run: when the disk fills up
// exactly there, the window never shows the run's success, not even for a
// moment; it shows the log's box, once.
TEST_F(WindowRun, NoSuccessIsShownBeforeTheProductRecordIsWritten) {
  StartProduct({kMotor, kPanel});
  PackageBytes package;
  package.Header("product", 2).Entry(1, "motor", 1000, 0x10).Entry(2, "panel", 512, 0x80);
  // The same run with room for everything: where its last record begins.
  const auto whole = scratch_.path() / "whole.jsonl";
  form_->UseRunLog(whole.string(), "9.9.9-test");
  LoadForRun(package.bytes);
  {
    ModalDriver driver(form_.get());
    driver.AcknowledgeMessage();
    PressBootCancel();
    ASSERT_TRUE(WaitFor([&] { return driver.AllHandled(); }, 30000)) << "no end of run";
    ASSERT_EQ(driver.messages().size(), 1u);
    ASSERT_EQ(driver.messages()[0].text, QStringLiteral("Загрузка удачно завершена !"));
  }
  const Bytes whole_bytes = ReadFile(whole);
  const std::string text(whole_bytes.begin(), whole_bytes.end());
  // The text ends with '\n', and searching from size - 2 skips that final newline, so last_line is
  // where the last (product) record begins; for "a\nbc\n", size 5, rfind('\n', 3) is 1 and
  // last_line is 2.
  const std::size_t last_line = text.rfind('\n', text.size() - 2) + 1;
  // The limit falls halfway into the product record: for last_line 400 and size 600 it is 500. The
  // entry records fit, and the product record is cut.
  const std::size_t limit = last_line + (text.size() - last_line) / 2;

  const auto log = scratch_.path() / "cut.jsonl";
  form_->UseRunLog(log.string(), "9.9.9-test");
  QStringList statuses;
  // Every status shown is recorded, so a success message that is replaced at once is still caught.
  QObject::connect(Control<QStatusBar>("StatusBar1"), &QStatusBar::messageChanged,
                   [&](const QString& status) { statuses.push_back(status); });
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  {
    // The limit applies as an rlim_t file-size limit while this block runs; a write that crosses
    // it fails with EFBIG, the errno the expected box uses.
    const FileSizeLimit full(static_cast<rlim_t>(limit));
    PressBootCancel();
    ASSERT_TRUE(WaitFor([&] { return driver.AllHandled() && !form_->programming_run().run_active; }, 30000));
  }
  ASSERT_TRUE(driver.unexpected().isEmpty()) << driver.unexpected().join(QLatin1Char('\n')).toStdString();
  QTest::qWait(100);  // a second box would come from the message loop
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text,
            QStringLiteral("Невозможно записать журнал %1 !\n%2\nИзделие не считается запрограммированным.")
                .arg(PathText(log), QString::fromLocal8Bit(std::strerror(EFBIG))));
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  EXPECT_FALSE(statuses.contains(QStringLiteral("Пакет успешно загружен в изделие !")))
      << statuses.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(StatusText(), QStringLiteral("Журнал не записан, изделие не запрограммировано !"));
  EXPECT_EQ(Position("ProgressBarFiles"), 50);  // never filled as for a completed run
  EXPECT_TRUE(TimersOff());
  EXPECT_EQ(Text("ButtonBootCancel"), QStringLiteral("Загрузить !"));

  const Bytes cut = ReadFile(log);
  std::istringstream in(std::string(cut.begin(), cut.end()));
  std::size_t entries = 0;
  for (std::string line; std::getline(in, line);) {
    if (!nlohmann::json::accept(line)) continue;  // the product line, cut off
    const nlohmann::json record = nlohmann::json::parse(line);
    EXPECT_EQ(record["record"], "entry") << line;
    entries += 1;
  }
  // Both entry records were written whole before the limit; only the product line is missing.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace pkgflash::test
