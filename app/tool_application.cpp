#include "app/tool_application.h"

#include <QMessageBox>
#include <exception>

namespace pkgflash::app {

QString ApplicationTitle() { return QStringLiteral("Пакетное программирование изделий"); }

std::optional<QString> RunLogArgument(const QStringList& arguments) {
  QString path;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QLatin1String("--log")) {
      if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) return std::nullopt;
      path = arguments[++i];
    } else if (argument.startsWith(QLatin1String("--log="))) {
      path = argument.mid(6);
      if (path.isEmpty()) return std::nullopt;
    }
  }
  return path;
}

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
