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
#include "serials/product_serials.h"
#include "serials/serial_field.h"
#include "store/serial_store.h"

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

  // The store of serial numbers at `store_uri` (--store): opened now, a box
  // when it cannot be, and no run starts without it. Every record goes to it
  // (and to the log with --log); each start reserves the product's values
  // for `fields` (--serial) before anything is sent, and the run's end makes
  // them used, gives them back or voids them. Before UseRunLog.
  void UseStore(const std::string& store_uri, std::vector<std::string> fields,
                std::optional<std::string> operator_name, const std::string& tool_version);
  // Who runs the line (--operator), named in every record. Before UseRunLog.
  void SetOperator(std::string operator_name) { operator_name_ = std::move(operator_name); }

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
  bool OpenSerialStore();
  // Whether runs keep records: with --log or --store.
  bool Records() const { return log_path_ || !store_uri_.empty(); }
  // Reserves the next product's serials into `images`; false (a box shown)
  // when they cannot be had: nothing may be sent then.
  bool ReserveSerials(const std::string& port, run::ProductImages& images);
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
  // With --store: the store (it outlives the records' session), the fields,
  // and the serials of the product of the run going on or last ended.
  std::string store_uri_;
  std::vector<std::string> serial_texts_;
  std::vector<serials::SerialField> serial_fields_;
  std::optional<std::string> operator_name_;
  std::unique_ptr<store::SerialStore> store_;
  std::unique_ptr<serials::ProductSerials> product_serials_;
  // Hands the run's events to the product's serials, after the record and
  // before the window shows the end (its box waits for the operator).
  class SerialsObserver final : public run::RunObserver {
   public:
    serials::ProductSerials* serials = nullptr;
    void OnRunEvent(const run::RunEvent& event) override {
      if (serials != nullptr) serials->OnRunEvent(event);
    }
  };
  SerialsObserver serials_observer_;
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
