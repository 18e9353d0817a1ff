#pragma once

#include <QApplication>
#include <QString>
#include <QTranslator>

namespace pkgflash::app {

// Shown on the task bar and used as the caption of the exception display.
QString ApplicationTitle();

// Loads Qt's own Russian texts (file dialogs, standard buttons) from Qt's
// translations folder; false when they are not installed.
bool LoadQtTranslations(QTranslator& translator);

// The application object, speaking Russian down to Qt's own dialogs and
// buttons. An exception that escapes an event handler is shown
// in the exception display and the message loop goes on.
class ToolApplication final : public QApplication {
 public:
  ToolApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // A modal error box with the message, captioned with the application title.
  static void ShowException(const QString& message);

 private:
  QTranslator qt_translations_;
};

}  // namespace pkgflash::app
