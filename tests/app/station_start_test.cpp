// Starting the station: its command line, the ports it refuses, and the start
// dialog with what it remembers for the next start.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include "app/station/start_dialog.h"
#include "app/station/station_setup.h"
#include "digest/sha256.h"
#include "tests/app/modal_driver.h"
#include "tests/app/screenshots.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {
namespace {

using app::station_window::ParseStationArguments;
using app::station_window::ResolveStationPorts;
using app::station_window::StartDialog;
using app::station_window::StationRequest;

// The package is the one positional argument, --port may repeat and keeps its order, and --baud
// and --log each take one value; the rate is kept as the string given, not a number.
TEST(StationArguments, TakeAPackagePortsARateAndALog) {
  const Expected<StationRequest> request =
      ParseStationArguments({"rack.pkg", "--port", "/dev/ttyUSB0", "--port", "COM3", "--baud", "115200", "--log", "x.jsonl"});
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->package, "rack.pkg");
  EXPECT_EQ(request->ports, (std::vector<std::string>{"/dev/ttyUSB0", "COM3"}));
  EXPECT_EQ(request->baud, "115200");
  EXPECT_EQ(request->log, "x.jsonl");
  // An empty command line is accepted rather than refused: no package and no ports are set,
  // leaving both for the start dialog to ask for.
  const Expected<StationRequest> nothing = ParseStationArguments({});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->package);
  EXPECT_TRUE(nothing->ports.empty());
}

// Every case is a usage error: a flag with no value after it, an empty port name, a rate of 300
// that the parser does not take, the unknown flag --wait, and a second positional package.
TEST(StationArguments, RefuseWhatCannotBeTaken) {
  const std::vector<std::vector<std::string>> refused = {
      {"--port"}, {"--port", ""}, {"--baud", "300"}, {"--baud"}, {"--log"}, {"--wait", "5"}, {"a.pkg", "b.pkg"},
  };
  for (const auto& arguments : refused) {
    const Expected<StationRequest> request = ParseStationArguments(arguments);
    // The first argument labels the failing case in the message, since the cases differ from their
    // first word.
    ASSERT_FALSE(request) << arguments.front();
    EXPECT_EQ(request.error().kind, ErrorKind::Usage) << arguments.front();
  }
}

// --store, repeated --serial and --operator are kept as the raw strings given, in order.
TEST(StationArguments, TakeAStoreSerialFieldsAndAnOperator) {
  const Expected<StationRequest> request = ParseStationArguments(
      {"--store", "sqlite:/var/lib/line.db", "--serial", "sn:1:0x10:u32le", "--serial", "mac:2:0:hex:12",
       "--operator", "Ivanova"});
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->store, "sqlite:/var/lib/line.db");
  EXPECT_EQ(request->serials, (std::vector<std::string>{"sn:1:0x10:u32le", "mac:2:0:hex:12"}));
  EXPECT_EQ(request->operator_name, "Ivanova");
  // Refused as usage errors: a serial field with no --store beside it, a field whose second part
  // is 0 even with a store given, and --operator with no name.
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"--serial", "sn:1:0:u32le"}, {"--store", "sqlite:x", "--serial", "sn:0:0:u32le"}, {"--operator"}}) {
    const Expected<StationRequest> wrong = ParseStationArguments(refused);
    ASSERT_FALSE(wrong) << refused.back();
    EXPECT_EQ(wrong.error().kind, ErrorKind::Usage);
  }
}

// The two names are compared by the device behind them, so a symlink to the port counts as the
// same device and the notice says so; the same name twice is refused as well.
TEST(StationPorts, TwoNamesForOneDeviceAreRefused) {
  ScratchDir scratch;
  const std::filesystem::path device = scratch.Write("ttyFAKE0", std::string());
  std::filesystem::create_symlink(device, scratch.path() / "link-to-it");
  const auto ports = ResolveStationPorts({device.string(), (scratch.path() / "link-to-it").string()}, {});
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().kind, ErrorKind::Usage);
  EXPECT_NE(ports.error().notice.find("одно и то же устройство"), std::string::npos) << ports.error().notice;
  const auto same_name = ResolveStationPorts({device.string(), device.string()}, {});
  EXPECT_FALSE(same_name);

  // With a single plain file, given and path are both the name as typed, because there is no link
  // to follow.
  const auto one = ResolveStationPorts({device.string()}, {});
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->front().given, device.string());
  EXPECT_EQ(one->front().path, device.string());
}

// The station takes one to sixteen ports: none is refused, 17 is refused with this exact notice,
// and 16 are accepted even though no /dev/ttyFAKE device exists, so the count is judged apart from
// whether a port opens.
TEST(StationPorts, NoneAndMoreThanSixteenAreRefused) {
  EXPECT_FALSE(ResolveStationPorts({}, {}));
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("/dev/ttyFAKE" + std::to_string(i));
  const auto ports = ResolveStationPorts(seventeen, {});
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().notice, "Станция обслуживает не больше 16 портов !");
  seventeen.pop_back();
  EXPECT_TRUE(ResolveStationPorts(seventeen, {}));
}

// Each test gets a fresh INI settings file in its own scratch directory, so what one dialog
// remembers is seen only by dialogs on the same settings_; test mode keeps QStandardPaths away
// from the user's own folders.
class StartDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QStandardPaths::setTestModeEnabled(true);
    settings_ = std::make_unique<QSettings>(QString::fromStdString((scratch_.path() / "settings.ini").string()),
                                            QSettings::IniFormat);
    // A two-entry package, and a fake port file with a symlink to it, so one device can be chosen
    // under two names.
    PackageBytes package;
    package.Header("rack product", 2).Entry(1, "motor", 300, 1).Entry(2, "panel", 200, 2);
    package_ = scratch_.Write("rack.pkg", package.bytes);
    port_a_ = scratch_.Write("ttyFAKE0", std::string());
    std::filesystem::create_symlink(port_a_, scratch_.path() / "ttyFAKE0-link");
  }
  // Records a non-fatal failure naming the widget when no child of that type and object name
  // exists.
  template <typename T>
  T* Child(QWidget* parent, const char* name) {
    T* child = parent->findChild<T*>(QLatin1String(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  static QString Path(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

  ScratchDir scratch_;
  std::unique_ptr<QSettings> settings_;
  std::filesystem::path package_;
  std::filesystem::path port_a_;
};

// The package chosen shows its description, entry count and digest; a port
// typed in is ticked; two names for one device are refused with a box, and
// the dialog stays; the choice that starts is remembered for the next start.
TEST_F(StartDialogTest, ChecksTheChoiceAndRemembersIt) {
  // One known port: the list shows its device and then its by-id name in parentheses, unticked,
  // and with nothing remembered yet the speed starts at 38400 and the log path holds a station-
  // name.
  std::vector<serial::PortInfo> known(1);
  known[0].device = "/dev/ttyFAKE9";
  known[0].by_id = "usb-FTDI_FT232R_USB_UART_A1-if00-port0";
  StartDialog dialog(StationRequest{}, *settings_, known);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* list = Child<QListWidget>(&dialog, "ListPorts");
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->text(), QStringLiteral("/dev/ttyFAKE9  (usb-FTDI_FT232R_USB_UART_A1-if00-port0)"));
  EXPECT_EQ(list->item(0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(Child<QComboBox>(&dialog, "ComboBoxSpeed")->currentText(), QStringLiteral("38400"));
  EXPECT_TRUE(Child<QLineEdit>(&dialog, "EditLog")->text().contains(QStringLiteral("station-")));

  // The driver is primed before each click that opens a modal window: ChooseFile answers the file
  // dialog, and AllHandled confirms the primed answer was used.
  ModalDriver driver(&dialog);
  driver.ChooseFile(Path(package_));
  Child<QPushButton>(&dialog, "ButtonPackage")->click();
  ASSERT_TRUE(driver.AllHandled());
  EXPECT_EQ(driver.dialog_filters().value(0), QStringLiteral("Пакет прошивок (*.pkg)"));
  EXPECT_EQ(Child<QLabel>(&dialog, "LabelDescription")->text(), QStringLiteral("rack product"));
  EXPECT_EQ(Child<QLabel>(&dialog, "LabelEntries")->text(), QStringLiteral("2"));
  EXPECT_EQ(Child<QLabel>(&dialog, "LabelSha256")->text(),
            QString::fromStdString(Sha256Hex(ReadFile(package_)).value_or("")));

  // Both names are added and ticked; ChosenPorts returns them in order though they are one device,
  // since the check comes only at Start.
  for (const std::filesystem::path& name : {port_a_, scratch_.path() / "ttyFAKE0-link"}) {
    Child<QLineEdit>(&dialog, "EditPortName")->setText(Path(name));
    Child<QPushButton>(&dialog, "ButtonAddPort")->click();
  }
  EXPECT_EQ(dialog.ChosenPorts(), (std::vector<std::string>{port_a_.string(), (scratch_.path() / "ttyFAKE0-link").string()}));
  Child<QComboBox>(&dialog, "ComboBoxSpeed")->setCurrentText(QStringLiteral("115200"));
  const std::filesystem::path log = scratch_.path() / "logs" / "today.jsonl";
  Child<QLineEdit>(&dialog, "EditLog")->setText(Path(log));
  Child<QLineEdit>(&dialog, "EditOperator")->setText(QStringLiteral("Петрова"));
  SaveScreenshot(&dialog, QStringLiteral("chosen"));

  // AcknowledgeMessage closes the one error box Start shows; the dialog stays open and its result
  // stays Rejected, so the operator can correct the choice.
  driver.AcknowledgeMessage();
  Child<QPushButton>(&dialog, "ButtonStart")->click();
  ASSERT_TRUE(driver.AllHandled());
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка !"));
  EXPECT_TRUE(driver.messages()[0].text.contains(QStringLiteral("одно и то же устройство")))
      << driver.messages()[0].text.toStdString();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(dialog.isVisible());

  // Row 2 is the link: the known port is row 0, then the two typed names follow, so unticking row
  // 2 leaves port_a_ as the only choice.
  list->item(2)->setCheckState(Qt::Unchecked);
  Child<QPushButton>(&dialog, "ButtonStart")->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // TakeSetup hands over the resolved ports, the rate, the loaded package and the log, opened
  // already, which is why its logs folder now exists.
  app::station_window::StationSetup setup = dialog.TakeSetup();
  ASSERT_EQ(setup.ports.size(), 1u);
  EXPECT_EQ(setup.ports[0].given, port_a_.string());
  EXPECT_EQ(setup.settings.baud, "115200");
  EXPECT_EQ(setup.package.package->file_count, 2);
  ASSERT_NE(setup.log, nullptr);
  EXPECT_TRUE(std::filesystem::exists(log));  // opened, its folder made
  EXPECT_EQ(setup.operator_name, "Петрова");

  // The next start begins from this choice.
  StartDialog next(StationRequest{}, *settings_, known);
  // A second dialog on the same settings reloads the package from the remembered path, hence its
  // description, and restores the one port actually started, the rate and the operator.
  EXPECT_EQ(Child<QLineEdit>(&next, "EditPackage")->text(), Path(package_));
  EXPECT_EQ(Child<QLabel>(&next, "LabelDescription")->text(), QStringLiteral("rack product"));
  EXPECT_EQ(next.ChosenPorts(), (std::vector<std::string>{port_a_.string()}));
  EXPECT_EQ(Child<QComboBox>(&next, "ComboBoxSpeed")->currentText(), QStringLiteral("115200"));
  EXPECT_EQ(Child<QLineEdit>(&next, "EditOperator")->text(), QStringLiteral("Петрова"));
}

// The command line's values come before what is remembered.
TEST_F(StartDialogTest, StartsFromTheCommandLine) {
  // The remembered rate 57600 loses to the command line's 9600, and the given package is loaded at
  // once, so its entry count shows without a click.
  StationRequest request;
  request.package = package_.string();
  request.ports = {port_a_.string()};
  request.baud = "9600";
  request.log = (scratch_.path() / "given.jsonl").string();
  settings_->setValue(QStringLiteral("station/baud"), QStringLiteral("57600"));
  StartDialog dialog(request, *settings_, {});
  EXPECT_EQ(Child<QLabel>(&dialog, "LabelEntries")->text(), QStringLiteral("2"));
  EXPECT_EQ(dialog.ChosenPorts(), request.ports);
  EXPECT_EQ(Child<QComboBox>(&dialog, "ComboBoxSpeed")->currentText(), QStringLiteral("9600"));
  EXPECT_EQ(Child<QLineEdit>(&dialog, "EditLog")->text(), QString::fromStdString(*request.log));
}

// A package without images cannot start the station.
TEST_F(StartDialogTest, RefusesAnEmptyPackage) {
  // A header with zero entries still builds a package file; Start refuses it with a box whose text
  // begins with the notice, and the result stays Rejected.
  PackageBytes empty;
  empty.Header("empty", 0);
  StationRequest request;
  request.package = scratch_.Write("empty.pkg", empty.bytes).string();
  request.ports = {port_a_.string()};
  StartDialog dialog(request, *settings_, {});
  dialog.show();
  ModalDriver driver(&dialog);
  driver.AcknowledgeMessage();
  Child<QPushButton>(&dialog, "ButtonStart")->click();
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_TRUE(driver.messages()[0].text.startsWith(QStringLiteral("Пакет не содержит прошивок !")))
      << driver.messages()[0].text.toStdString();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
}  // namespace pkgflash::test
