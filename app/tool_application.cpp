#include "app/tool_application.h"

#include <QMessageBox>
#include <exception>

namespace pkgflash::app {

QString ApplicationTitle() { return QStringLiteral("Пакетное программирование изделий"); }

ToolApplication::ToolApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool ToolApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    ShowException(QString::fromLocal8Bit(e.what()));
  }
  return false;
}

void ToolApplication::ShowException(const QString& message) {
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message,
                  QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

}  // namespace pkgflash::app
