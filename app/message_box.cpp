/*
 * Shows a modal, icon-less box with one OK button and returns once the user closes it.
 */
#include "app/message_box.h"

#include <QMessageBox>

namespace pkgflash::app {

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

}  // namespace pkgflash::app
