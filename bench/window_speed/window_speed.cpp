// Programs a package through the real window on Qt's offscreen platform: loads
// it with "Обзор" (the file dialog answered from a timer, as a user would),
// types the port, picks the speed, presses "Загрузить !" and waits for the
// message box at the end of the run.
//
//   window_speed PACKAGE PORT BAUD
//   prints: run_seconds (from the click to the end-of-run box) and the box's text
//   exit status: 0 completed, 1 another end, 2 usage, 3 the package did not load,
//                4 no end within 600 s
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "app/main_window.h"
#include "app/tool_application.h"

namespace {

constexpr int kPollMs = 5;
constexpr int kGiveUpMs = 600000;

// Types `path` into the dialog's file name field and presses "Open" once the
// dialog would return exactly that path (it reselects its last file while it
// reads the folder in the background).
bool ChooseFile(QFileDialog* dialog, const QString& path) {
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  if (!name) {
    dialog->reject();
    return true;
  }
  if (dialog->selectedFiles() != QStringList(path)) {
    for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
      if (view->selectionModel()) view->selectionModel()->clearSelection();
    }
    name->clear();
    name->setText(path);
    return false;
  }
  static_cast<QDialog*>(dialog)->accept();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PACKAGE PORT BAUD\n", argv[0]);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  pkgflash::app::ToolApplication application(argc, argv);
  pkgflash::app::ToolApplication::setApplicationName(pkgflash::app::ApplicationTitle());
  const QString package = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
  const QString port = QString::fromLocal8Bit(argv[2]);
  const QString baud = QString::fromLocal8Bit(argv[3]);

  pkgflash::app::TForm1 form;
  if (form.findChild<QComboBox*>(QStringLiteral("ComboBoxSpeed"))->findText(baud) < 0) {
    std::fprintf(stderr, "%s: %s is not one of the window's speeds\n", argv[0], argv[3]);
    return 2;
  }
  form.show();

  int status = 4;
  QString end_text;
  double run_seconds = 0;
  QElapsedTimer run_clock;

  QTimer poll;
  poll.setInterval(kPollMs);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      ChooseFile(dialog, package);
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      if (run_clock.isValid() && end_text.isEmpty()) {
        run_seconds = static_cast<double>(run_clock.nsecsElapsed()) / 1e9;
        end_text = box->text();
        status = end_text == QStringLiteral("Загрузка удачно завершена !") ? 0 : 1;
      } else {
        std::fprintf(stderr, "%s\n", box->text().toLocal8Bit().constData());
        status = 3;
      }
      box->button(QMessageBox::Ok)->click();
      QTimer::singleShot(0, [] { QApplication::quit(); });
    }
  });
  poll.start();

  QTimer::singleShot(0, [&] {
    form.findChild<QPushButton*>(QStringLiteral("ButtonOpen"))->click();
    auto* start = form.findChild<QPushButton*>(QStringLiteral("ButtonBootCancel"));
    if (!start->isEnabled()) {
      status = 3;
      QApplication::quit();
      return;
    }
    form.findChild<QComboBox*>(QStringLiteral("ComboBoxPort"))->setEditText(port);
    auto* speed = form.findChild<QComboBox*>(QStringLiteral("ComboBoxSpeed"));
    speed->setCurrentIndex(speed->findText(baud));
    run_clock.start();
    start->click();
  });
  QTimer::singleShot(kGiveUpMs, [] { QApplication::quit(); });
  QApplication::exec();

  if (status == 0 || status == 1) {
    std::printf("%.6f %s\n", run_seconds, end_text.toUtf8().constData());
  }
  return status;
}
