// The windows' command lines: what pkgflash-gui takes (a package opened as if
// chosen with "Обзор", --log, --help) and refuses, and Qt's own texts in
// Russian. The programs themselves are run as processes for what they do
// before any window.
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QPushButton>
#include <cstdint>
#include <filesystem>

#include "app/window_arguments.h"
#include "tests/app/window_fixture.h"

#ifndef _WIN32
#include "tests/support/child_process.h"
#include "tests/support/process_resources.h"
#endif

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;

TEST(WindowArguments, TakesAPackageAndALogAndRefusesWhatItDoesNotKnow) {
  struct Case {
    QStringList given;
    QString error;  // empty: taken
    std::optional<QString> package;
    std::optional<QString> log;
  };
  const std::vector<Case> cases = {
      {{"product.pkg"}, {}, QStringLiteral("product.pkg"), {}},
      {{"--log", "runs.jsonl", "product.pkg"}, {}, QStringLiteral("product.pkg"), QStringLiteral("runs.jsonl")},
      {{"--log=runs.jsonl"}, {}, {}, QStringLiteral("runs.jsonl")},
      {{"--", "-odd.pkg"}, {}, QStringLiteral("-odd.pkg"), {}},
      {{"--bogus"}, QStringLiteral("unknown option --bogus"), {}, {}},
      {{"a.pkg", "b.pkg"}, QStringLiteral("one package only; \"b.pkg\" is a second"), {}, {}},
      {{"--log"}, QStringLiteral("--log needs a FILE"), {}, {}},
      {{"--log="}, QStringLiteral("--log needs a FILE"), {}, {}},
      {{"--store", "sqlite:s.db", "--serial", "board:1:0x10:u32le", "--serial=mac:1:32:hex:12", "--operator=Ivanova"},
       {}, {}, {}},
      {{"--serial", "board:1:0x10:u32le"},
       QStringLiteral("--serial needs --store: the serial numbers come from a store's pools"), {}, {}},
      {{"--store"}, QStringLiteral("--store needs a STORE (sqlite:PATH or postgresql://...)"), {}, {}},
      {{"--store=sqlite:s.db", "--operator"}, QStringLiteral("--operator needs a NAME"), {}, {}},
  };
  for (const Case& c : cases) {
    const app::ParsedWindowArguments parsed =
        app::ParseWindowArguments(QStringList{QStringLiteral("pkgflash-gui")} + c.given);
    const std::string given = c.given.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(parsed.error, c.error) << given;
    if (!c.error.isEmpty()) continue;
    EXPECT_EQ(parsed.arguments.package, c.package) << given;
    EXPECT_EQ(parsed.arguments.log, c.log) << given;
  }
  const app::ParsedWindowArguments serials = app::ParseWindowArguments(
      {"pkgflash-gui", "--store", "sqlite:s.db", "--serial", "board:1:0x10:u32le", "--serial=mac:1:32:hex:12",
       "--operator=Ivanova"});
  EXPECT_EQ(serials.arguments.store, QStringLiteral("sqlite:s.db"));
  EXPECT_EQ(serials.arguments.serials, QStringList({"board:1:0x10:u32le", "mac:1:32:hex:12"}));
  EXPECT_EQ(serials.arguments.operator_name, QStringLiteral("Ivanova"));
  // A field that cannot be read is refused with the reader's words.
  const app::ParsedWindowArguments bad =
      app::ParseWindowArguments({"pkgflash-gui", "--store", "sqlite:s.db", "--serial", "board:1:0x10"});
  EXPECT_TRUE(bad.error.startsWith(QStringLiteral("--serial board:1:0x10: not POOL:ENTRY:ADDRESS:FORMAT"))) << bad.error.toStdString();
}

using CommandLinePackage = WindowTest;

// Named relative to the working folder, and shown with its full path as the
// dialog's choice would be.
TEST_F(CommandLinePackage, OpensAsIfChosenInTheDialog) {
  const auto path = scratch_.Write("product.pkg", PackageBytes().Header("rack", 1).Entry(1, "motor", 600).bytes);
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(PathText(scratch_.path())));
  const app::ParsedWindowArguments parsed =
      app::ParseWindowArguments({QStringLiteral("pkgflash-gui"), QStringLiteral("product.pkg")});
  app::ApplyWindowArguments(*form_, parsed.arguments, "test");
  QDir::setCurrent(before);
  EXPECT_EQ(Text("EditFileName"), QDir::toNativeSeparators(PathText(path)));
  EXPECT_EQ(Text("LabelPkgDesc"), QStringLiteral("Пакет: rack"));
  EXPECT_EQ(Text("LabelFiles"), QStringLiteral("Файлы: 0/1"));
  EXPECT_TRUE(Enabled("ButtonBootCancel"));
  EXPECT_EQ(StatusText(), QStringLiteral("Нажмите 'Загрузить' для начала программирования"));
}

TEST_F(CommandLinePackage, ThatCannotBeOpenedIsSaidInTheLoadersBox) {
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  app::WindowArguments arguments;
  arguments.package = PathText(scratch_.path() / "missing.pkg");
  app::ApplyWindowArguments(*form_, arguments, "test");
  ASSERT_TRUE(driver.AllHandled());
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Ошибка"));
  EXPECT_EQ(Text("EditFileName"), QString());
  EXPECT_FALSE(Enabled("ButtonBootCancel"));
}

// Qt's own texts (the file dialog's buttons) speak Russian like the rest.
TEST_F(CommandLinePackage, TheFileDialogSpeaksRussian) {
  auto* dialog = form_->findChild<QFileDialog*>(QStringLiteral("OpenDialog1"));
  ASSERT_NE(dialog, nullptr);
  auto* buttons = dialog->findChild<QDialogButtonBox*>();
  ASSERT_NE(buttons, nullptr);
  ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
  EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Отмена"));
}

#ifndef _WIN32
// A valid package followed by 1 GiB the format does not cover (a sparse
// file), opened with a log, whose records name the whole file's digest: it
// is hashed as it is read, and only the package is kept.
TEST_F(CommandLinePackage, BytesAfterTheLastEntryCostNoMemoryWithALog) {
  if (!test::kResidentMemoryIsMeaningful) GTEST_SKIP() << "resident memory means nothing under AddressSanitizer";
  const Bytes bytes = PackageBytes().Header("rack", 2).Entry(1, "motor", 600).Entry(2, "panel", 300).bytes;
  const auto path = scratch_.Write("big.pkg", bytes);
  std::filesystem::resize_file(path, bytes.size() + (std::uintmax_t{1} << 30));
  app::WindowArguments arguments;
  arguments.package = PathText(path);
  arguments.log = PathText(scratch_.path() / "runs.jsonl");
  const long before_kib = test::OwnPeakResidentKib();
  app::ApplyWindowArguments(*form_, arguments, "test");
  EXPECT_LT(test::OwnPeakResidentKib() - before_kib, 64 * 1024) << "KiB more at most";
  EXPECT_EQ(Text("LabelFiles"), QStringLiteral("Файлы: 0/2"));
  EXPECT_TRUE(Enabled("ButtonBootCancel"));
}

TEST(WindowProgramsCommandLine, HelpAndBadOptionsAnswerOnTheTerminalBeforeAnyWindow) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    int status;
    std::string out;  // stdout starts with it
    std::string err;  // stderr holds it
  };
  const std::vector<Case> cases = {
      {PKGFLASH_GUI_EXECUTABLE, {"--help"}, 0, "usage: pkgflash-gui", ""},
      {PKGFLASH_GUI_EXECUTABLE, {"--bogus"}, 2, "", "pkgflash-gui: unknown option --bogus"},
      {PKGFLASH_GUI_EXECUTABLE, {"a.pkg", "b.pkg"}, 2, "", "is a second"},
      {PKGFLASH_STATION_EXECUTABLE, {"--bogus"}, 2, "", "pkgflash-station: unknown option --bogus"},
  };
  for (const Case& c : cases) {
    // A window left open, or a box waiting for its OK, would outlast this.
    const ProcessResult result = test::Run(c.program, c.arguments, 10s);
    const std::string what = c.program + " " + c.arguments.front();
    EXPECT_FALSE(result.timed_out) << what;
    EXPECT_EQ(result.exit_status, c.status) << what;
    EXPECT_EQ(result.out.rfind(c.out, 0), 0u) << what << ": " << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << what << ": " << result.err;
  }
}
#endif

}  // namespace
}  // namespace pkgflash::test
