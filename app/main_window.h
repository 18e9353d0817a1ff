#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/qt_run_timer.h"
#include "package/firmware_package.h"
#include "run/programming_run.h"
#include "run/programming_session.h"
#include "run/run_interfaces.h"
#include "run/window_renderer.h"
#include "runlog/log_session.h"
#include "runlog/run_recorder.h"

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

  // Records every run in the log at `log_path` (--log): opens it now and,
  // when it cannot be opened, says so in a box; no run starts without it.
  void UseRunLog(const std::string& log_path, const std::string& tool_version);

  // The keys named by --trust (.pub files or folders of them): from now on a
  // package is loaded only when one of them, or of the machine-wide folder's,
  // signed it; the machine-wide folder is in force without them too.
  void TrustKeys(std::vector<std::string> keys);

  void ButtonOpenClick();
  // What "Обзор" does with the file chosen in its dialog: loads the package
  // at `path`, or says in a box why it cannot. A package named on the command
  // line is opened through it too.
  void OpenChosenPackage(const QString& path);
  void FormCreate();
  void ButtonBootCancelClick();
  void TimerProtoTimer();
  void TimerBootTimer();
  void BeginFile(std::int32_t index);
  void StopTimers();

  const FirmwarePackage& package() const { return package_; }
  const run::ProgrammingRun& programming_run() const { return run_.controller().state(); }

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
  bool OpenRunLog();
  void EndRunForLog();
  void BuildControls();
  void SetNoPackageState();
  void ShowStatus(const QString& text);

  FirmwarePackage package_;
  // Owned by the session; the window connects their ticks to its handlers.
  QtRunTimer* TimerProto = nullptr;
  QtRunTimer* TimerBoot = nullptr;
  run::WindowRenderer renderer_;
  // With --log: the log, the loaded package as it names it, this run's recorder.
  std::optional<std::string> log_path_;
  std::string tool_version_;
  std::vector<std::string> trusted_keys_;
  std::unique_ptr<runlog::LogSession> log_;
  std::optional<runlog::LoggedPackage> logged_package_;
  run::SteadyClock clock_;
  std::unique_ptr<runlog::RunRecorder> recorder_;
  run::ProgrammingSession run_;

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
