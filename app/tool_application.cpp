#include "app/tool_application.h"

#include <QLibraryInfo>
#include <QMessageBox>
#include <exception>

namespace pkgflash::app {

QString ApplicationTitle() { return QStringLiteral("Пакетное программирование изделий"); }

bool LoadQtTranslations(QTranslator& translator) {
  return translator.load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

ToolApplication::ToolApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // The windows speak Russian only, whatever the system's language. Without
  // the translations (Windows builds that ship none) Qt's texts stay English.
  if (LoadQtTranslations(qt_translations_)) installTranslator(&qt_translations_);
}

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
