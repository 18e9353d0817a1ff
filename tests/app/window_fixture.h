#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/main_window.h"
#include "tests/app/modal_driver.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {

// A fresh, shown TForm1 for each test, and the files a test writes.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  template <typename T>
  T* Control(const char* name) const {
    T* control = form_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(control, nullptr) << name;
    return control;
  }
  QString Text(const char* name) const;       // a label's, button's, edit's or combo's text
  QString StatusText() const;
  bool Enabled(const char* name) const;
  int Position(const char* name) const;       // a progress bar's
  // The named control that holds the focus (an editable combo box focuses its edit field).
  static QString FocusedName();
  // Makes the window the active one (a closed dialog hands activation back
  // asynchronously) and focuses the named control, or keeps the focus where
  // it is for nullptr.
  void ActivateWithFocusOn(const char* name);
  // Presses Tab `count` times and names the control focused after each.
  static QStringList TabThrough(int count);

  // Presses "Обзор", chooses `path` and acknowledges `messages` message boxes;
  // returns what those boxes showed.
  std::vector<SeenMessage> Load(const std::filesystem::path& path, int messages = 0,
                                bool force_choice = false);
  // Presses "Обзор" and cancels the dialog.
  void CancelLoad();

  static QString PathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
  }

  std::unique_ptr<app::TForm1> form_;
  ScratchDir scratch_;
};

}  // namespace pkgflash::test

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& texts, std::ostream* out) {
  *out << '[' << texts.join(QStringLiteral(", ")).toStdString() << ']';
}
