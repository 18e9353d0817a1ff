#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <string>

#include "app/qt_run_timer.h"
#include "package/firmware_package.h"
#include "protocol/programming_link.h"
#include "run/programming_run.h"
#include "run/run_interfaces.h"
#include "run/window_renderer.h"

class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStatusBar;

namespace pkgflash::app {

// The tool's one window: owns the loaded package, the programming run with
// its port link, and the two timers that drive it. The run's logic lives in
// the run controller and the texts in the window renderer, which writes the
// run's events onto the controls through the RunView below. Its controls
// carry their names as object names.
class TForm1 : public QWidget, public run::RunView {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  void ButtonOpenClick();
  void FormCreate();
  void ButtonBootCancelClick();
  void TimerProtoTimer();
  void TimerBootTimer();
  void BeginFile(std::int32_t index);
  void StopTimers();

  const FirmwarePackage& package() const { return package_; }
  const run::ProgrammingRun& programming_run() const { return run_.state(); }

  // What the run shows on the window.
  void SetFilesCaption(const std::string& text) override;
  void SetFilesProgress(int position) override;
  void SetFileDescCaption(const std::string& text) override;
  void SetCurFileProgress(int position) override;
  void SetStatusText(const std::string& text) override;
  void SetOpenEnabled(bool enabled) override;
  void SetBootCancelCaption(const std::string& text) override;
  void ShowMessage(const std::string& text, const std::string& caption) override;

 private:
  void BuildControls();
  void SetNoPackageState();
  void ShowStatus(const QString& text);

  FirmwarePackage package_;
  protocol::ProgrammingLink link_;
  QtRunTimer TimerProto;
  QtRunTimer TimerBoot;
  run::WindowRenderer renderer_;
  run::RunController run_;

  QComboBox* ComboBoxPort = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QComboBox* ComboBoxSpeed = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* EditFileName = nullptr;
  QPushButton* ButtonOpen = nullptr;
  QPushButton* ButtonBootCancel = nullptr;
  QLabel* LabelPkgDesc = nullptr;
  QProgressBar* ProgressBarFiles = nullptr;
  QLabel* LabelFiles = nullptr;
  QLabel* LabelFileDesc = nullptr;
  QProgressBar* ProgressBarCurFile = nullptr;
  QFileDialog* OpenDialog1 = nullptr;
  QStatusBar* StatusBar1 = nullptr;
};

}  // namespace pkgflash::app
