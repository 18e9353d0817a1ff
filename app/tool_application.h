#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>
#include <optional>

namespace pkgflash::app {

// Shown on the task bar and used as the caption of the exception display.
QString ApplicationTitle();

// The run log's path from `--log FILE` or `--log=FILE` among `arguments`
// (those Qt leaves, the program's name first): empty when there is none,
// nothing when --log has no FILE.
std::optional<QString> RunLogArgument(const QStringList& arguments);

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
