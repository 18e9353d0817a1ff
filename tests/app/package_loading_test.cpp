// "Обзор": the dialog, the loader's texts in the window while it reads, the
// three failure messages and the states the window is left in.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "tests/app/screenshots.h"
#include "tests/app/window_fixture.h"
#include "tests/package/failing_allocation.h"

namespace pkgflash::test {
namespace {

// The status once a package is loaded; a later failed load leaves it in place.
const QString kLoadedStatus = QStringLiteral("Нажмите 'Загрузить' для начала программирования");
// The status before any package has been loaded.
const QString kStartStatus = QStringLiteral("Нажмите 'Обзор' для выбора пакета для загрузки");

// "Прошивка" in KOI8-R.
const std::string kFirmwareKoi8 = "\xF0\xD2\xCF\xDB\xC9\xD7\xCB\xC1";

// Three entries of 1000, 512 and 300 bytes under a KOI8-R description, which the window shows
// decoded as "Прошивка v2".
Bytes ThreeEntryPackage() {
  return PackageBytes()
      .Header(kFirmwareKoi8 + " v2", 3)
      .Entry(1, "main", 1000)
      .Entry(2, "display", 512)
      .Entry(3, "radio", 300)
      .bytes;
}

using PackageLoading = WindowTest;

TEST_F(PackageLoading, LoadsAPackageAndEnablesTheStart) {
  const auto path = scratch_.Write("product.pkg", ThreeEntryPackage());
  ModalDriver driver(form_.get());
  driver.ChooseFile(PathText(path));
  Control<QPushButton>("ButtonOpen")->click();
  ASSERT_TRUE(driver.AllHandled());
  ASSERT_TRUE(driver.unexpected().isEmpty());

  // The dialog opens in the application's own folder, with exactly one filter.
  EXPECT_EQ(driver.dialog_folders(), QStringList(QDir(QCoreApplication::applicationDirPath()).absolutePath()));
  EXPECT_EQ(driver.dialog_filters(), QStringList(QStringLiteral("Пакет прошивок (*.pkg)")));
  EXPECT_EQ(Text("LabelPkgDesc"), QStringLiteral("Пакет: Прошивка v2"));
  // "0/3": none of the three files has been written yet.
  EXPECT_EQ(Text("LabelFiles"), QStringLiteral("Файлы: 0/3"));
  EXPECT_EQ(Text("LabelFileDesc"), QStringLiteral("Текущий:"));
  // The file field shows the path with the platform's own separators.
  EXPECT_EQ(Text("EditFileName"), QDir::toNativeSeparators(PathText(path)));
  EXPECT_TRUE(Enabled("ButtonBootCancel"));
  EXPECT_TRUE(Enabled("ButtonOpen"));
  EXPECT_EQ(Position("ProgressBarFiles"), 0);
  EXPECT_EQ(Position("ProgressBarCurFile"), 0);
  EXPECT_EQ(StatusText(), kLoadedStatus);

  const FirmwarePackage& package = form_->package();
  // Entry 1 holds 512 bytes; its last byte is 511 & 0xFF, that is 255.
  ASSERT_EQ(package.file_count, 3);
  EXPECT_EQ(package.entries[1].size, 512u);
  ASSERT_NE(package.entries[1].data, nullptr);
  EXPECT_EQ(package.entries[1].data[511], static_cast<std::uint8_t>(511 & 0xFF));
  // The slot after the third entry holds no image.
  EXPECT_EQ(package.entries[3].data, nullptr);

  // With a package loaded the start button takes its place in the tab order.
  ActivateWithFocusOn("ButtonOpen");
  // Starting on ButtonOpen, five Tab presses wrap round to it again, passing the start button
  // between the speed box and the file field.
  EXPECT_EQ(TabThrough(5), QStringList({"ComboBoxPort", "ComboBoxSpeed", "ButtonBootCancel",
                                        "EditFileName", "ButtonOpen"}));
  SaveScreenshot(form_.get(), QStringLiteral("loaded"));
}

// Five files are written, and only the three ending in .pkg, in whatever letter case, may be
// listed: not "notes.txt" and not the file named just "pkg".
TEST_F(PackageLoading, DialogListsPackagesInAnyLetterCase) {
  for (const char* name : {"a.pkg", "B.PKG", "c.Pkg", "notes.txt", "pkg"}) scratch_.Write(name, "x");
  QStringList listed;
  ModalDriver driver(form_.get());
  driver.Then([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    EXPECT_NE(dialog, nullptr);
    if (!dialog) return true;
    // Instead of choosing a file, the action moves the dialog to the scratch folder and reads the
    // rows of its list view.
    dialog->setDirectory(PathText(scratch_.path()));
    auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
    EXPECT_NE(view, nullptr);
    if (!view) {
      dialog->reject();
      return true;
    }
    // The folder is read in the background; wait for its three packages.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) >= 3; }, 5000));
    // A short extra wait gives a fourth row time to appear if the filter wrongly lets one in.
    QTest::qWait(100);
    for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
      listed << view->model()->index(row, 0, view->rootIndex()).data().toString();
    dialog->reject();
    return true;
  });
  Control<QPushButton>("ButtonOpen")->click();
  ASSERT_TRUE(driver.AllHandled());
  // Sorting makes the row order irrelevant; the sort is case-sensitive, so "B.PKG" comes before
  // "a.pkg".
  listed.sort();
  EXPECT_EQ(listed, QStringList({"B.PKG", "a.pkg", "c.Pkg"}));
}

// A failed load: the message (with the texts the window showed meanwhile),
// then the no-package state with the status text kept.
struct FailureCase {
  const char* name;
  bool loaded_before;          // a good package is loaded first
  QString message;
  QString package_label;       // LabelPkgDesc while the message is up
  QString files_label;         // LabelFiles while the message is up
  // Creates the file, or just a path, in the scratch folder and returns the path to choose.
  std::function<std::filesystem::path(const ScratchDir&)> make;
  // Zero leaves every allocation alone.
  std::size_t failing_allocation = 0;  // an image size whose allocation fails
  bool force_choice = false;           // confirmed past the dialog's own checks
};

// Lets gtest print a case by its name rather than by its raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const QString kCannotOpen = QStringLiteral("Невозможно открыть файл !");
const QString kBadFormat = QStringLiteral("Неверный формат файла !");
const QString kNoMemory = QStringLiteral("Невозможно выделить память !");
const QString kOldPackage = QStringLiteral("Пакет: Прошивка v2");
const QString kOldFiles = QStringLiteral("Файлы: 0/3");

// Every byte-built case uses the same file name, broken.pkg.
std::filesystem::path WriteBytes(const ScratchDir& dir, const Bytes& bytes) {
  return dir.Write("broken.pkg", bytes);
}

const std::vector<FailureCase>& FailureCases() {
  static const std::vector<FailureCase> cases = {
      {"missing_file", true, kCannotOpen, kOldPackage, kOldFiles,
       [](const ScratchDir& dir) { return dir.path() / "no such file.pkg"; }},
#ifndef _WIN32
      // A FIFO would block a plain open until a writer came: refused at once.
      {"fifo", true, kCannotOpen, kOldPackage, kOldFiles,
       [](const ScratchDir& dir) {
         const auto path = dir.path() / "pipe.pkg";
         // The FIFO has no writer, so opening it the ordinary way would wait for ever.
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       }},
#endif
      {"directory", true, kCannotOpen, kOldPackage, kOldFiles,
       [](const ScratchDir& dir) {
         // A folder named like a package; the dialog would open it rather than choose it, hence
         // force_choice in this case.
         std::filesystem::create_directory(dir.path() / "folder.pkg");
         return dir.path() / "folder.pkg";
       },
       0, true},
      {"magic_in_small_letters", true, kBadFormat, kOldPackage, kOldFiles,
       [](const ScratchDir& dir) {
         // A valid header whose opening magic is overwritten, byte for byte, by the same text in
         // small letters.
         Bytes bytes = PackageBytes().Header("x", 0).bytes;
         const std::string lower = "<boot_package>";
         std::copy(lower.begin(), lower.end(), bytes.begin());
         return WriteBytes(dir, bytes);
       }},
      {"short_description", false, kBadFormat, QStringLiteral("Пакет:"), QStringLiteral("Файлы:"),
       [](const ScratchDir& dir) {
         Bytes bytes = PackageBytes().Header("x", 0).bytes;
         // Cut to 30 bytes, so the file ends before its description is complete.
         bytes.resize(30);
         return WriteBytes(dir, bytes);
       }},
      {"count_above_16", true, kBadFormat, QStringLiteral("Пакет: seventeen"),
       QStringLiteral("Файлы: 0/17"),
       [](const ScratchDir& dir) { return WriteBytes(dir, PackageBytes().Header("seventeen", 17).bytes); }},
      {"fewer_entries_than_counted", true, kBadFormat, QStringLiteral("Пакет: two"),
       QStringLiteral("Файлы: 0/2"),
       [](const ScratchDir& dir) {
         // The header counts two entries but only one follows; "0/2" shows the count was already
         // displayed when the gap is found.
         return WriteBytes(dir, PackageBytes().Header("two", 2).Entry(1, "one", 10).bytes);
       }},
      {"tag_with_a_digit", false, kBadFormat, QStringLiteral("Пакет: tag"), QStringLiteral("Файлы: 0/1"),
       [](const ScratchDir& dir) {
         // The entry's tag is "PKG1", where a good entry carries "PKG\0" (see the entry built by
         // hand below).
         return WriteBytes(dir, PackageBytes().Header("tag", 1).Entry(1, "e", 4, 0, "PKG1").bytes);
       }},
      // Refused before any allocation: were one tried, it would fail as "memory".
      {"image_above_500000", true, kBadFormat, QStringLiteral("Пакет: big"), QStringLiteral("Файлы: 0/1"),
       [](const ScratchDir& dir) {
         PackageBytes p;
         // The entry is built field by field: tag "PKG\0", 16 bytes of 1, a 32-byte name, a zero
         // word, then the size 500001, one past 500000.
         p.Header("big", 1).Text(std::string("PKG\0", 4)).Raw(Bytes(16, 1)).Field("e", 32).U32(0).U32(500001);
         return WriteBytes(dir, p.bytes);
       },
       500001},
      {"allocation_fails", true, kNoMemory, QStringLiteral("Пакет: memory"), QStringLiteral("Файлы: 0/2"),
       [](const ScratchDir& dir) {
         // Only an allocation of 123457 bytes fails, so the 16-byte first image is allocated and
         // the failure comes partway through the package.
         return WriteBytes(dir,
                           PackageBytes().Header("memory", 2).Entry(1, "a", 16).Entry(2, "b", 123457).bytes);
       },
       123457},
  };
  return cases;
}

class PackageLoadFailure : public WindowTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PackageLoadFailure, ShowsTheMessageThenLeavesNoPackage) {
  const FailureCase& c = GetParam();
  if (c.loaded_before) {
    // A good package first, so the failure has an old package to replace and the status to keep.
    Load(scratch_.Write("good.pkg", ThreeEntryPackage()));
    ASSERT_EQ(Text("LabelPkgDesc"), kOldPackage);
  }
  const QString status_before = StatusText();
  const auto path = c.make(scratch_);

  // The failing allocation is armed only around this load, so the fixture's own allocations are
  // not hit.
  if (c.failing_allocation) FailArrayNewOfSize(c.failing_allocation);
  const std::vector<SeenMessage> messages = Load(path, 1, c.force_choice);
  StopFailingArrayNew();

  ASSERT_EQ(messages.size(), 1u);
  const SeenMessage& box = messages[0];
  EXPECT_EQ(box.text, c.message);
  EXPECT_EQ(box.caption, QStringLiteral("Ошибка"));
  // A plain box: no icon, one button, modal for the whole application.
  EXPECT_EQ(box.icon, QMessageBox::NoIcon);
  EXPECT_EQ(box.buttons.size(), 1);
  EXPECT_TRUE(box.application_modal);
  EXPECT_EQ(box.package_label, c.package_label);
  EXPECT_EQ(box.files_label, c.files_label);

  // Whatever the failure, the window returns to the no-package state.
  EXPECT_EQ(Text("LabelPkgDesc"), QStringLiteral("Пакет:"));
  EXPECT_EQ(Text("LabelFiles"), QStringLiteral("Файлы:"));
  EXPECT_EQ(Text("EditFileName"), QString());
  EXPECT_FALSE(Enabled("ButtonBootCancel"));
  EXPECT_TRUE(Enabled("ButtonOpen"));
  EXPECT_EQ(Position("ProgressBarFiles"), 0);
  EXPECT_EQ(Position("ProgressBarCurFile"), 0);
  // The status stays as it was before the failed load: the loaded text after a good package,
  // otherwise the start text.
  EXPECT_EQ(StatusText(), c.loaded_before ? kLoadedStatus : kStartStatus);
  EXPECT_EQ(Text("LabelFileDesc"), QStringLiteral("Текущий:"));
  // The earlier package's images went when the file was confirmed.
  EXPECT_EQ(form_->package().entries[2].data, nullptr);
  SaveScreenshot(form_.get(), QStringLiteral("after"));
}

// Each instance is named after its case, for example
// EachFailure/PackageLoadFailure.ShowsTheMessageThenLeavesNoPackage/fifo.
INSTANTIATE_TEST_SUITE_P(EachFailure, PackageLoadFailure, ::testing::ValuesIn(FailureCases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(PackageLoading, CancelledDialogChangesNothing) {
  const auto path = scratch_.Write("product.pkg", ThreeEntryPackage());
  Load(path);
  // The image's address, kept for later: if it is the same after the cancel, the package was
  // neither reloaded nor freed.
  const std::uint8_t* image = form_->package().entries[0].data.get();
  CancelLoad();
  EXPECT_EQ(Text("LabelPkgDesc"), kOldPackage);
  EXPECT_EQ(Text("LabelFiles"), kOldFiles);
  EXPECT_EQ(Text("EditFileName"), QDir::toNativeSeparators(PathText(path)));
  EXPECT_TRUE(Enabled("ButtonBootCancel"));
  EXPECT_EQ(StatusText(), kLoadedStatus);
  EXPECT_EQ(form_->package().entries[0].data.get(), image);
  EXPECT_EQ(form_->package().file_count, 3);
}

TEST_F(PackageLoading, SecondPackageReplacesTheFirst) {
  Load(scratch_.Write("first.pkg", ThreeEntryPackage()));
  // A description that fills its 32 bytes: shown whole, the label grows to fit.
  std::string full;
  while (full.size() < 32) full += kFirmwareKoi8;
  // One entry with id 9, 40 bytes starting at 7, in a file whose extension is written in capitals.
  const auto second = scratch_.Write("second.PKG", PackageBytes().Header(full, 1).Entry(9, "only", 40, 7).bytes);
  Load(second);

  QString expected = QStringLiteral("Пакет: ");
  for (int i = 0; i < 4; ++i) expected += QStringLiteral("Прошивка");
  EXPECT_EQ(Text("LabelPkgDesc"), expected);
  auto* label = Control<QLabel>("LabelPkgDesc");
  // The label is at least as wide as its text, so none of the text is cut off.
  EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(expected));
  EXPECT_EQ(Text("LabelFiles"), QStringLiteral("Файлы: 0/1"));
  EXPECT_EQ(Text("EditFileName"), QDir::toNativeSeparators(PathText(second)));
  EXPECT_EQ(form_->package().file_count, 1);
  EXPECT_EQ(form_->package().entries[0].size, 40u);
  EXPECT_EQ(form_->package().entries[0].data[0], 7);
  // The second and third slots of the earlier package are left empty.
  EXPECT_EQ(form_->package().entries[1].data, nullptr);
  EXPECT_EQ(form_->package().entries[2].data, nullptr);
  SaveScreenshot(form_.get(), QStringLiteral("second"));
}

}  // namespace
}  // namespace pkgflash::test
