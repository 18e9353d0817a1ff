/*
 * Gives each window test a freshly shown main form and helpers that find its child widgets by
 * object name, read their text, enabled state and progress value, move keyboard focus, and answer
 * the "Обзор" file dialog through a ModalDriver. Every helper goes through form_, so SetUp must
 * have finished, with the window exposed, before any of them runs; TearDown destroys the form
 * after each test, so no widget outlives its test.
 */
#include "tests/app/window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

namespace pkgflash::test {

void WindowTest::SetUp() {
  form_ = std::make_unique<app::TForm1>();
  form_->show();
  // Waiting until the window is exposed lets later focus, geometry and screenshot checks see a
  // window that is really mapped on the offscreen platform.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
}

void WindowTest::TearDown() { form_.reset(); }

QString WindowTest::Text(const char* name) const {
  QWidget* control = Control<QWidget>(name);
  // The casts are tried in this order; each kind gives its own notion of content, so a progress
  // bar answers with its value as text and a status bar with its current message.
  if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(control)) return button->text();
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
  if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentText();
  if (auto* bar = qobject_cast<QProgressBar*>(control)) return QString::number(bar->value());
  if (auto* status = qobject_cast<QStatusBar*>(control)) return status->currentMessage();
  // A widget of any other kind, or a missing one (Control has already failed and returned nullptr,
  // and qobject_cast of nullptr is nullptr), records a failure and yields an empty string.
  ADD_FAILURE() << name << " has no text";
  return {};
}

QString WindowTest::StatusText() const { return Text("StatusBar1"); }

bool WindowTest::Enabled(const char* name) const { return Control<QWidget>(name)->isEnabled(); }

QString WindowTest::FocusedName() {
  // Walks up from the focused widget so that an inner widget, such as an editable combo's line
  // edit or one of Qt's own "qt_"-named parts, reports the named control that holds it.
  for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
    if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
      return w->objectName();
  }
  return QStringLiteral("(none)");
}

void WindowTest::ActivateWithFocusOn(const char* name) {
  form_->activateWindow();
  // Activation can arrive later than the call, so the loop is spun for up to 5 s until this form
  // is the active window.
  EXPECT_TRUE(QTest::qWaitFor([this] { return QApplication::activeWindow() == form_.get(); }, 5000));
  if (name) {
    QWidget* control = Control<QWidget>(name);
    control->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(QTest::qWaitFor([control] { return QApplication::focusWidget() == control; }, 5000));
  }
}

QStringList WindowTest::TabThrough(int count) {
  QStringList order;
  for (int i = 0; i < count; ++i) {
    // Each Tab goes to whichever widget holds the focus now, so the order seen depends on where
    // ActivateWithFocusOn left it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order << FocusedName();
  }
  return order;
}

int WindowTest::Position(const char* name) const { return Control<QProgressBar>(name)->value(); }

std::vector<SeenMessage> WindowTest::Load(const std::filesystem::path& path, int messages,
                                          bool force_choice) {
  // The driver gets the file choice and the acknowledgements before the click, because the dialog
  // and boxes that the click brings up must be answered while the click is still running.
  ModalDriver driver(form_.get());
  driver.ChooseFile(PathText(path), force_choice);
  for (int i = 0; i < messages; ++i) driver.AcknowledgeMessage();
  Control<QPushButton>("ButtonOpen")->click();
  EXPECT_TRUE(driver.AllHandled()) << "a dialog did not come up";
  EXPECT_TRUE(driver.unexpected().isEmpty()) << driver.unexpected().join(QLatin1Char('\n')).toStdString();
  return driver.messages();
}

void WindowTest::CancelLoad() {
  ModalDriver driver(form_.get());
  driver.CancelDialog();
  Control<QPushButton>("ButtonOpen")->click();
  EXPECT_TRUE(driver.AllHandled());
  EXPECT_TRUE(driver.unexpected().isEmpty()) << driver.unexpected().join(QLatin1Char('\n')).toStdString();
}

}  // namespace pkgflash::test
