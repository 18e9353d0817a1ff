// The window as it opens: every control in its place with its content, the
// font, the tab order, the timers and the dialog's starting folder.
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <stdexcept>

#include "tests/app/screenshots.h"
#include "tests/app/window_fixture.h"

namespace pkgflash::test {
namespace {

// One row per child control of the form: its object name, exact Qt class name, drawn geometry, its
// content as Text reads it, and whether it starts enabled.
struct ControlRow {
  const char* name;
  const char* kind;  // the Qt class
  QRect geometry;    // client pixels as drawn; labels may grow to fit their text
  QString content;
  bool enabled;
};

const std::vector<ControlRow>& Controls() {
  static const std::vector<ControlRow> rows = {
      {"Label3", "QLabel", {8, 8, 38, 13}, QStringLiteral("Файл:"), true},
      {"EditFileName", "QLineEdit", {56, 4, 337, 21}, QString(), true},
      {"ButtonOpen", "QPushButton", {400, 2, 75, 25}, QStringLiteral("Обзор"), true},
      {"LabelPkgDesc", "QLabel", {8, 32, 41, 13}, QStringLiteral("Пакет:"), true},
      {"Label1", "QLabel", {8, 64, 34, 13}, QStringLiteral("Порт:"), true},
      {"ComboBoxPort", "QComboBox", {48, 60, 89, 21}, QStringLiteral("COM1"), true},
      {"Label2", "QLabel", {160, 64, 61, 13}, QStringLiteral("Скорость:"), true},
      {"ComboBoxSpeed", "QComboBox", {224, 59, 145, 21}, QStringLiteral("38400"), true},
      {"ButtonBootCancel", "QPushButton", {392, 56, 83, 25}, QStringLiteral("Загрузить !"), false},
      {"LabelFiles", "QLabel", {8, 104, 47, 13}, QStringLiteral("Файлы:"), true},
      {"ProgressBarFiles", "QProgressBar", {8, 120, 465, 17}, QStringLiteral("0"), true},
      {"LabelFileDesc", "QLabel", {8, 160, 57, 13}, QStringLiteral("Текущий:"), true},
      {"ProgressBarCurFile", "QProgressBar", {8, 176, 465, 17}, QStringLiteral("0"), true},
      {"StatusBar1", "QStatusBar", {0, 206, 482, 19},
       QStringLiteral("Нажмите 'Обзор' для выбора пакета для загрузки"), true},
  };
  return rows;
}

using WindowLayout = WindowTest;

TEST_F(WindowLayout, EveryControlAsDrawn) {
  EXPECT_EQ(form_->windowTitle(), QStringLiteral("Пакетное программирование изделий"));
  EXPECT_EQ(form_->size(), QSize(482, 225));
  EXPECT_EQ(form_->pos(), QPoint(192, 108));
  EXPECT_TRUE(form_->isWindow());
  EXPECT_EQ(QFontInfo(form_->font()).pixelSize(), 11);
  EXPECT_FALSE(form_->font().bold());
  // The family is checked only where that font is installed; the pixel size and the non-bold
  // weight are checked everywhere.
  if (QFontDatabase::hasFamily(QStringLiteral("MS Sans Serif"))) {
    EXPECT_EQ(form_->font().family(), QStringLiteral("MS Sans Serif"));
  }

  for (const ControlRow& row : Controls()) {
    SCOPED_TRACE(row.name);
    QWidget* control = Control<QWidget>(row.name);
    ASSERT_NE(control, nullptr);
    EXPECT_STREQ(control->metaObject()->className(), row.kind);
    // Every control must be a direct child of the form, with no layout container between them.
    EXPECT_EQ(control->parentWidget(), form_.get());
    // Progress bars compare as "0" because Text gives their value, and the status bar compares by
    // its current message.
    EXPECT_EQ(Text(row.name), row.content);
    EXPECT_EQ(control->isEnabled(), row.enabled);
    // Labels are checked at their top-left only, and their size must equal the larger of sizeHint
    // and the drawn size in each dimension: a label whose text needs more than the drawn 38x13
    // passes at its wider size.
    if (auto* label = qobject_cast<QLabel*>(control)) {
      EXPECT_EQ(label->pos(), row.geometry.topLeft());
      EXPECT_EQ(label->size(), label->sizeHint().expandedTo(row.geometry.size()));
      // Labels are bold while the form's own font is not.
      EXPECT_TRUE(label->font().bold());
      EXPECT_EQ(QFontInfo(label->font()).pixelSize(), 11);
      EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
    } else {
      EXPECT_EQ(control->geometry(), row.geometry);
    }
  }

  auto* edit = Control<QLineEdit>("EditFileName");
  EXPECT_TRUE(edit->isReadOnly());
  auto* port = Control<QComboBox>("ComboBoxPort");
  EXPECT_TRUE(port->isEditable());
  // The first 32 items are COM1 to COM32; any items after them may only be /dev/ttyUSB or
  // /dev/ttyACM paths.
  ASSERT_GE(port->count(), 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(port->itemText(i), QStringLiteral("COM%1").arg(i + 1));
  for (int i = 32; i < port->count(); ++i) {
    EXPECT_TRUE(port->itemText(i).startsWith(QLatin1String("/dev/ttyUSB")) ||
                port->itemText(i).startsWith(QLatin1String("/dev/ttyACM")))
        << port->itemText(i).toStdString();
  }
  auto* speed = Control<QComboBox>("ComboBoxSpeed");
  EXPECT_FALSE(speed->isEditable());
  QStringList speeds;
  for (int i = 0; i < speed->count(); ++i) speeds << speed->itemText(i);
  EXPECT_EQ(speeds, QStringList({"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}));
  // Index 5 of the list above is "38400", the same text as the ComboBoxSpeed row.
  EXPECT_EQ(speed->currentIndex(), 5);
  for (const char* bar : {"ProgressBarFiles", "ProgressBarCurFile"}) {
    EXPECT_EQ(Control<QProgressBar>(bar)->minimum(), 0);
    EXPECT_EQ(Control<QProgressBar>(bar)->maximum(), 100);
    EXPECT_EQ(Control<QProgressBar>(bar)->orientation(), Qt::Horizontal);
    EXPECT_EQ(Control<QProgressBar>(bar)->focusPolicy(), Qt::NoFocus);
  }

  auto* proto = Control<QTimer>("TimerProto");
  auto* boot = Control<QTimer>("TimerBoot");
  EXPECT_FALSE(proto->isActive());
  EXPECT_FALSE(boot->isActive());
  // Both timers start stopped; TimerBoot's 1000 ms is the idle interval, and the run tests see it
  // at 100 ms once a run is under way.
  EXPECT_EQ(proto->interval(), 10);
  EXPECT_EQ(boot->interval(), 1000);
  EXPECT_EQ(proto->timerType(), Qt::PreciseTimer);
  EXPECT_EQ(boot->timerType(), Qt::PreciseTimer);

  auto* dialog = Control<QFileDialog>("OpenDialog1");
  // Both paths go through QDir::absolutePath, so they are compared in the same absolute form.
  EXPECT_EQ(QDir(dialog->directory()).absolutePath(),
            QDir(QCoreApplication::applicationDirPath()).absolutePath());
  EXPECT_FALSE(dialog->isVisible());

  // No package is loaded at start: zero files, and no entry holds image data.
  EXPECT_TRUE(form_->package().file_count == 0);
  for (const PackageEntry& entry : form_->package().entries) EXPECT_EQ(entry.data, nullptr);
  SaveScreenshot(form_.get(), QStringLiteral("initial"));
}

// Focus starts on ButtonOpen. Labels and progress bars have NoFocus and "Загрузить !" is disabled,
// so Tab cycles over four stops: ButtonOpen, port, speed, file name, then ButtonOpen and the port
// again.
TEST_F(WindowLayout, FocusStartsOnOpenAndTabSkipsTheDisabledButton) {
  ActivateWithFocusOn(nullptr);
  EXPECT_EQ(FocusedName(), QStringLiteral("ButtonOpen"));
  EXPECT_EQ(TabThrough(5), QStringList({"ComboBoxPort", "ComboBoxSpeed", "EditFileName", "ButtonOpen",
                                "ComboBoxPort"}));
}

TEST_F(WindowLayout, ResizeKeepsControlsAndDocksTheStatusBar) {
  // Enlarging to 640x300 moves only the status bar: it stays docked at the bottom (300 - 19 = 281)
  // and spans the new width, while the other controls keep their drawn geometry.
  form_->resize(640, 300);
  QCoreApplication::processEvents();
  EXPECT_EQ(Control<QStatusBar>("StatusBar1")->geometry(), QRect(0, 281, 640, 19));
  EXPECT_EQ(Control<QPushButton>("ButtonOpen")->geometry(), QRect(400, 2, 75, 25));
  EXPECT_EQ(Control<QProgressBar>("ProgressBarCurFile")->geometry(), QRect(8, 176, 465, 17));
}

TEST_F(WindowLayout, TypedPortNameIsKeptAsItStands) {
  auto* port = Control<QComboBox>("ComboBoxPort");
  const int items = port->count();
  port->setFocus();
  port->lineEdit()->selectAll();
  QTest::keyClicks(port->lineEdit(), QStringLiteral("COM40"));
  // By default, Return in an editable combo adds the typed text as a new item; the unchanged count
  // shows that "COM40" is kept only as the current text.
  QTest::keyClick(port->lineEdit(), Qt::Key_Return);
  EXPECT_EQ(port->currentText(), QStringLiteral("COM40"));
  EXPECT_EQ(port->count(), items);
}

// An exception that escapes a handler is shown with the application title as
// caption, and the message loop goes on.
TEST_F(WindowLayout, EscapedExceptionIsShownAndTheLoopGoesOn) {
  // The box is armed before the throw, so the driver is ready to answer it when it comes up.
  ModalDriver driver(form_.get());
  driver.AcknowledgeMessage();
  // Thrown from a zero-delay timer, the exception escapes an event handler inside the running loop
  // rather than the test body.
  QTimer::singleShot(0, form_.get(), [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return driver.AllHandled(); }, 5000));
  ASSERT_EQ(driver.messages().size(), 1u);
  EXPECT_EQ(driver.messages()[0].text, QStringLiteral("boom"));
  EXPECT_EQ(driver.messages()[0].caption, QStringLiteral("Пакетное программирование изделий"));
  bool ticked = false;
  // A second zero-delay timer that still fires proves the loop keeps dispatching events after the
  // exception was shown.
  QTimer::singleShot(0, form_.get(), [&] { ticked = true; });
  EXPECT_TRUE(QTest::qWaitFor([&] { return ticked; }, 5000));
}

}  // namespace
}  // namespace pkgflash::test
