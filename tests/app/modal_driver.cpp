#include "tests/app/modal_driver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include "tests/app/screenshots.h"

namespace pkgflash::test {

ModalDriver::ModalDriver(QWidget* window) : window_(window) {
  poll_.setInterval(5);
  QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
  poll_.start();
}

ModalDriver::~ModalDriver() { poll_.stop(); }

void ModalDriver::Then(Action action) { actions_.push_back(std::move(action)); }

void ModalDriver::ChooseFile(const QString& path, bool force) {
  Then([this, path, force, noted = false, tries = 0](QWidget* modal) mutable -> bool {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog) {
      unexpected_ << QStringLiteral("expected the file dialog, got ") + modal->metaObject()->className();
      modal->close();
      return true;
    }
    if (!noted) {
      noted = true;
      dialog_folders_ << dialog->directory().absolutePath();
      dialog_filters_ << dialog->nameFilters().join(QStringLiteral(";;"));
    }
    // Typed into the file name field, as a user would, then "Open".
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name) {
      unexpected_ << QStringLiteral("the file dialog has no file name field");
      dialog->reject();
      return true;
    }
    if (force) {
      // Closes as confirmed without the dialog's own checks (which would
      // open a folder instead of choosing it), as a platform dialog might.
      dialog->setDirectory(path);
      name->clear();
      static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
      return true;
    }
    // The dialog reads its folder in the background and then selects the file
    // chosen last time again, and a selected file counts before a typed name:
    // type (again) until the dialog would return exactly the typed path.
    if (dialog->selectedFiles() != QStringList(path)) {
      if (++tries > 400) {  // two seconds of polls
        unexpected_ << QStringLiteral("the file dialog keeps returning ") +
                           dialog->selectedFiles().join(QStringLiteral(", "));
        dialog->reject();
        return true;
      }
      // A selection left from the last time counts before the typed name.
      for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
        if (view->selectionModel()) view->selectionModel()->clearSelection();
      }
      name->clear();
      name->setText(path);
      return false;
    }
    static_cast<QDialog*>(dialog)->accept();
    return true;
  });
}

void ModalDriver::CancelDialog() {
  Then([this](QWidget* modal) -> bool {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog) {
      unexpected_ << QStringLiteral("expected the file dialog, got ") + modal->metaObject()->className();
      modal->close();
      return true;
    }
    dialog->reject();
    return true;
  });
}

void ModalDriver::AcknowledgeMessage(std::function<void()> while_up) {
  Then([this, while_up](QWidget* modal) -> bool {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box) {
      unexpected_ << QStringLiteral("expected a message box, got ") + modal->metaObject()->className();
      modal->close();
      return true;
    }
    SeenMessage seen;
    seen.text = box->text();
    seen.caption = box->windowTitle();
    seen.icon = box->icon();
    for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
    seen.application_modal = box->windowModality() == Qt::ApplicationModal;
    if (window_) {
      if (auto* label = window_->findChild<QLabel*>(QStringLiteral("LabelPkgDesc")))
        seen.package_label = label->text();
      if (auto* label = window_->findChild<QLabel*>(QStringLiteral("LabelFiles")))
        seen.files_label = label->text();
    }
    messages_.push_back(seen);
    if (while_up) while_up();
    SaveScreenshot(box, QStringLiteral("message-%1").arg(messages_.size()));
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
      ok->click();
    } else {
      box->close();
    }
    return true;
  });
}

void ModalDriver::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal || !modal->isVisible()) return;
  if (actions_.empty()) {
    unexpected_ << QStringLiteral("unexpected ") + modal->metaObject()->className() + QStringLiteral(": ") +
                       modal->windowTitle();
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->reject();
    } else {
      modal->close();
    }
    return;
  }
  if (actions_.front()(modal)) actions_.pop_front();
}

}  // namespace pkgflash::test
