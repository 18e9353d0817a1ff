#pragma once

#include <QApplication>
#include <QString>

namespace pkgflash::app {

// Shown on the task bar and used as the caption of the exception display.
QString ApplicationTitle();

// The application object. An exception that escapes an event handler is shown
// in the exception display and the message loop goes on.
class ToolApplication final : public QApplication {
 public:
  ToolApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // A modal error box with the message, captioned with the application title.
  static void ShowException(const QString& message);
};

}  // namespace pkgflash::app
