#include "app/main_window.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>
#include <span>

#include "app/message_box.h"
#include "app/port_list.h"
#include "app/serial_store_setup.h"
#include "app/speed_list.h"
#include "app/window_font.h"
#include "digest/sha256.h"
#include "package/package_loader.h"
#include "run/run_texts.h"
#include "package/text_codec.h"
#include "serial/port_list.h"
#include "serial/serial_link.h"
#include "trust/trust_policy.h"

namespace pkgflash::app {

namespace {

// Layout in client pixels, drawn for 96 dpi.
constexpr int kClientWidth = 482;
constexpr int kClientHeight = 225;
constexpr int kLeft = 192;
constexpr int kTop = 108;
constexpr int kStatusBarHeight = 19;
constexpr int kProtoPeriodMs = 10;
// The toolkit's default period, kept until a run sets its own.
constexpr int kBootDefaultPeriodMs = 1000;
constexpr int kSpeedItemAtStart = 5;  // "38400"

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Labels keep their place; they grow to fit a text (a longer caption, or a
// fallback face wider than the one the layout was drawn with) and never shrink
// below their drawn size.
void SetLabelText(QLabel* label, const QString& text) {
  label->setText(text);
  label->resize(label->sizeHint());
}

QLabel* MakeLabel(QWidget* form, const char* name, const QString& text, const QRect& drawn) {
  auto* label = new QLabel(form);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(LabelFont());
  label->move(drawn.topLeft());
  label->setMinimumSize(drawn.size());
  SetLabelText(label, text);
  return label;
}

QProgressBar* MakeProgressBar(QWidget* form, const char* name, const QRect& geometry) {
  auto* bar = new QProgressBar(form);
  bar->setObjectName(QString::fromLatin1(name));
  bar->setGeometry(geometry);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setFocusPolicy(Qt::NoFocus);
  return bar;
}

// Hands the loader's progress to the two labels, so that the new texts show
// while the file is still being read and stay up under an error message.
class LoaderLabels final : public LoadProgress {
 public:
  LoaderLabels(QLabel* package_desc, QLabel* files) : package_desc_(package_desc), files_(files) {}

  void DescriptionRead(const FirmwarePackage& package) override {
    SetLabelText(package_desc_,
                 QStringLiteral("Пакет: ") + FromUtf8(FieldText(package.description)));
  }
  void CountRead(const FirmwarePackage& package) override {
    SetLabelText(files_, QStringLiteral("Файлы: 0/") + QString::number(package.file_count));
  }

 private:
  QLabel* package_desc_;
  QLabel* files_;
};

// Hands `timer` on, keeping where it is in `kept`.
std::unique_ptr<run::RunTimer> Kept(QtRunTimer*& kept, std::unique_ptr<QtRunTimer> timer) {
  kept = timer.get();
  return timer;
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      renderer_(*this),
      run_(package_, std::make_unique<serial::SerialLink>(),
           Kept(TimerBoot, std::make_unique<QtRunTimer>(this, "TimerBoot", kBootDefaultPeriodMs)),
           Kept(TimerProto, std::make_unique<QtRunTimer>(this, "TimerProto", kProtoPeriodMs))) {
  run_.AddObserver(serials_observer_);
  run_.AddObserver(renderer_);
  // The run must not be called into from its own event: the session ends it
  // from the message loop, before its next timer sends anything, and the
  // box follows. A failure at the completion gate has ended the run already;
  // its box comes the same way.
  run_.OnRecordFailed([this] { QTimer::singleShot(0, this, [this] { EndRunForLog(); }); });
  BuildControls();
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::BuildControls() {
  setWindowTitle(QStringLiteral("Пакетное программирование изделий"));
  setFont(WindowFont());
  resize(kClientWidth, kClientHeight);
  move(kLeft, kTop);

  Label3 = MakeLabel(this, "Label3", QStringLiteral("Файл:"), QRect(8, 8, 38, 13));

  EditFileName = new QLineEdit(this);
  EditFileName->setObjectName(QStringLiteral("EditFileName"));
  EditFileName->setGeometry(56, 4, 337, 21);
  EditFileName->setReadOnly(true);

  ButtonOpen = new QPushButton(QStringLiteral("Обзор"), this);
  ButtonOpen->setObjectName(QStringLiteral("ButtonOpen"));
  ButtonOpen->setGeometry(400, 2, 75, 25);
  ButtonOpen->setFocusPolicy(Qt::StrongFocus);

  LabelPkgDesc = MakeLabel(this, "LabelPkgDesc", QStringLiteral("Пакет:"), QRect(8, 32, 41, 13));
  Label1 = MakeLabel(this, "Label1", QStringLiteral("Порт:"), QRect(8, 64, 34, 13));

  ComboBoxPort = new QComboBox(this);
  ComboBoxPort->setObjectName(QStringLiteral("ComboBoxPort"));
  ComboBoxPort->setGeometry(48, 60, 89, 21);
  ComboBoxPort->setEditable(true);
  // A typed name is used as it stands; it does not become an item.
  ComboBoxPort->setInsertPolicy(QComboBox::NoInsert);
  ComboBoxPort->addItems(PortListItems());
  ComboBoxPort->setEditText(QStringLiteral("COM1"));
  ComboBoxPort->setFocusPolicy(Qt::StrongFocus);

  Label2 = MakeLabel(this, "Label2", QStringLiteral("Скорость:"), QRect(160, 64, 61, 13));

  ComboBoxSpeed = new QComboBox(this);
  ComboBoxSpeed->setObjectName(QStringLiteral("ComboBoxSpeed"));
  ComboBoxSpeed->setGeometry(224, 59, 145, 21);
  ComboBoxSpeed->addItems(SpeedListItems());
  ComboBoxSpeed->setCurrentIndex(-1);
  ComboBoxSpeed->setFocusPolicy(Qt::StrongFocus);

  ButtonBootCancel = new QPushButton(QStringLiteral("Загрузить !"), this);
  ButtonBootCancel->setObjectName(QStringLiteral("ButtonBootCancel"));
  ButtonBootCancel->setGeometry(392, 56, 83, 25);
  ButtonBootCancel->setFocusPolicy(Qt::StrongFocus);

  LabelFiles = MakeLabel(this, "LabelFiles", QStringLiteral("Файлы:"), QRect(8, 104, 47, 13));
  ProgressBarFiles = MakeProgressBar(this, "ProgressBarFiles", QRect(8, 120, 465, 17));
  LabelFileDesc =
      MakeLabel(this, "LabelFileDesc", QStringLiteral("Текущий:"), QRect(8, 160, 57, 13));
  ProgressBarCurFile = MakeProgressBar(this, "ProgressBarCurFile", QRect(8, 176, 465, 17));

  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  // Any typed name is accepted, as the Windows open dialog does without
  // "file must exist": a missing file is then reported by the loader.
  OpenDialog1->setFileMode(QFileDialog::AnyFile);
  OpenDialog1->setWindowModality(Qt::ApplicationModal);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setFixedHeight(kStatusBarHeight);
  // The layout manages the status bar alone, docking it to the bottom edge
  // across the full width; every other control keeps its place.
  auto* dock = new QVBoxLayout(this);
  dock->setContentsMargins(0, 0, 0, 0);
  dock->setSpacing(0);
  dock->addStretch(1);
  dock->addWidget(StatusBar1);

  setTabOrder(EditFileName, ButtonOpen);
  setTabOrder(ButtonOpen, ComboBoxPort);
  setTabOrder(ComboBoxPort, ComboBoxSpeed);
  setTabOrder(ComboBoxSpeed, ButtonBootCancel);
  setTabOrder(ButtonBootCancel, ProgressBarFiles);
  setTabOrder(ProgressBarFiles, ProgressBarCurFile);
  ButtonOpen->setFocus();

  connect(ButtonOpen, &QPushButton::clicked, this, &TForm1::ButtonOpenClick);
  connect(ButtonBootCancel, &QPushButton::clicked, this, &TForm1::ButtonBootCancelClick);
  connect(TimerProto->timer(), &QTimer::timeout, this, &TForm1::TimerProtoTimer);
  connect(TimerBoot->timer(), &QTimer::timeout, this, &TForm1::TimerBootTimer);
}

void TForm1::FormCreate() {
  ComboBoxSpeed->setCurrentIndex(kSpeedItemAtStart);
  ButtonBootCancel->setEnabled(false);
  ReleaseImages(package_);
  ShowStatus(QStringLiteral("Нажмите 'Обзор' для выбора пакета для загрузки"));
  OpenDialog1->setDirectory(QCoreApplication::applicationDirPath());
}

void TForm1::ButtonOpenClick() {
  // Set on every press, before the dialog shows. Qt matches the pattern in any
  // letter case, as the Windows dialog matches "*.PKG".
  OpenDialog1->setNameFilter(QStringLiteral("Пакет прошивок (*.pkg)"));
  if (OpenDialog1->exec() != QDialog::Accepted) return;
  const QStringList chosen = OpenDialog1->selectedFiles();
  if (chosen.isEmpty()) return;
  OpenChosenPackage(chosen.first());
}

void TForm1::TrustKeys(std::vector<std::string> keys) { trusted_keys_ = std::move(keys); }

namespace {

// A refusal as its box says it: the windows' text, and the system's reason
// where the text does not hold one already.
QString RefusalText(const Error& error) {
  if (error.notice.empty()) return FromUtf8(error.message);
  QString text = FromUtf8(error.notice);
  if (error.kind != ErrorKind::Untrusted && error.kind != ErrorKind::Package && !error.message.empty()) {
    text += QLatin1Char('\n') + FromUtf8(error.message);
  }
  return text;
}

}  // namespace

void TForm1::OpenChosenPackage(const QString& chosen) {
  // The dialog gives a full path; a name from the command line is made one.
  const QString path = QFileInfo(chosen).absoluteFilePath();
  ReleaseImages(package_);
  logged_package_.reset();
  // Read at every load: the machine-wide folder is in force as it stands now.
  const Expected<trust::TrustPolicy> policy = trust::ReadTrustPolicy(trusted_keys_);
  if (!policy) {
    ShowMessageBox(this, RefusalText(policy.error()), QStringLiteral("Ошибка"));
    SetNoPackageState();
    return;
  }
  LoaderLabels labels(LabelPkgDesc, LabelFiles);
  std::string package_sha256;
  std::string signer;
  if (!Records() && !policy->required) {
    const LoadResult result = LoadPackage(QFileInfo(path).filesystemFilePath(), package_, &labels);
    if (result != LoadResult::Loaded) {
      ShowMessageBox(this, FromUtf8(LoadFailureMessage(result)), QStringLiteral("Ошибка"));
      SetNoPackageState();
      return;
    }
  } else {
    // One read: the bytes checked, hashed for the log and programmed are the
    // same; bytes after the last entry are kept only as far as a signed
    // package can reach.
    const Expected<trust::AdmittedPackage> admitted =
        trust::LoadAdmittedPackage(path.toStdString(), {.trust = trusted_keys_, .package_sha256 = {}}, package_, &labels);
    if (!admitted) {
      ReleaseImages(package_);
      ShowMessageBox(this, RefusalText(admitted.error()), QStringLiteral("Ошибка"));
      SetNoPackageState();
      return;
    }
    package_sha256 = admitted->sha256;
    signer = admitted->signer;
  }
  // Fields that the package cannot take: no run with it.
  if (const Status fits = CheckWindowSerialFields(serial_fields_, package_); !fits) {
    ReleaseImages(package_);
    ShowMessageBox(this, RefusalText(fits.error()), QStringLiteral("Ошибка"));
    SetNoPackageState();
    return;
  }
  if (Records()) {
    logged_package_.emplace(package_, path.toStdString(), package_sha256);
    logged_package_->signer = signer;
  }
  EditFileName->setText(QDir::toNativeSeparators(path));
  ButtonBootCancel->setEnabled(true);
  ProgressBarFiles->setValue(0);
  ProgressBarCurFile->setValue(0);
  ShowStatus(QStringLiteral("Нажмите 'Загрузить' для начала программирования"));
}

void TForm1::SetNoPackageState() {
  SetLabelText(LabelPkgDesc, QStringLiteral("Пакет:"));
  SetLabelText(LabelFiles, QStringLiteral("Файлы:"));
  EditFileName->clear();
  ButtonBootCancel->setEnabled(false);
  ProgressBarFiles->setValue(0);
  ProgressBarCurFile->setValue(0);
}

void TForm1::ShowStatus(const QString& text) { StatusBar1->showMessage(text); }

// The run reads the port name and the speed as the window shows them at the
// moment of the click; a change during a run waits for the next start.
void TForm1::ButtonBootCancelClick() {
  const std::string given = ComboBoxPort->currentText().toStdString();
  // A typed by-id or usb: name is resolved as the command line resolves it;
  // the names the list offers stand as they are.
  std::string port = given;
  if (!run_.active() && !given.empty()) {
    const serial::ResolvedPorts resolved = serial::ResolvePorts({given}, serial::LookupFor({given}));
    if (!resolved.names.front()) {
      // The reason without the command line's option name.
      std::string reason = resolved.names.front().error().message;
      if (reason.rfind("--port ", 0) == 0) reason.erase(0, 7);
      ShowMessageBox(this, QStringLiteral("Неверное имя порта %1 !\n%2").arg(FromUtf8(given), FromUtf8(reason)),
                     FromUtf8(run::kCaptionError));
      return;
    }
    port = *resolved.names.front();
  }
  if (Records() && !run_.active()) {
    // No run without its record: the store and the log are opened again if
    // they could not be.
    if (!OpenRunLog()) return;
    if (!logged_package_) return;
    recorder_ = log_->RecorderFor(given, port, *logged_package_, clock_);
    // The success is shown only once the product's record is on the disk.
    run_.SetRecord(recorder_.get());
  }
  // The one button starts a run, or cancels the one going on.
  if (run_.active()) {
    run_.Cancel();
    return;
  }
  run::ProductImages images;
  if (!ReserveSerials(given, images)) return;
  run_.Start(port, ComboBoxSpeed->currentText().toStdString(), std::move(images));
}

bool TForm1::ReserveSerials(const std::string& port, run::ProductImages& images) {
  if (!store_ || serial_fields_.empty()) return true;
  serials_observer_.serials = nullptr;
  product_serials_.reset();
  // The store may have opened only after the package was loaded.
  if (const Status fits = CheckWindowSerialFields(serial_fields_, package_); !fits) {
    ShowMessageBox(this, RefusalText(fits.error()), FromUtf8(run::kCaptionError));
    return false;
  }
  Expected<store::Holder> holder = store::ThisProcessHolder(port);
  if (!holder) {
    ShowMessageBox(this, RefusalText(ReservationRefusal(holder.error())), FromUtf8(run::kCaptionError));
    return false;
  }
  product_serials_ = std::make_unique<serials::ProductSerials>(*store_, package_, serial_fields_, std::move(*holder));
  Expected<run::ProductImages> staged = product_serials_->Reserve();
  if (!staged) {
    product_serials_.reset();
    ShowMessageBox(this, RefusalText(ReservationRefusal(staged.error())), FromUtf8(run::kCaptionError));
    return false;
  }
  // From here the run's end decides what becomes of the values.
  serials_observer_.serials = product_serials_.get();
  images = std::move(*staged);
  return true;
}

void TForm1::UseRunLog(const std::string& log_path, const std::string& tool_version) {
  log_path_ = log_path;
  tool_version_ = tool_version;
  log_.reset();
  // A store that could not be opened has had its box; both are tried again
  // at the next start.
  if (store_uri_.empty() || store_) OpenRunLog();
}

void TForm1::UseStore(const std::string& store_uri, std::vector<std::string> fields,
                      std::optional<std::string> operator_name, const std::string& tool_version) {
  store_uri_ = store_uri;
  serial_texts_ = std::move(fields);
  if (operator_name) operator_name_ = std::move(operator_name);
  tool_version_ = tool_version;
  log_.reset();
  store_.reset();
  OpenRunLog();
}

bool TForm1::OpenSerialStore() {
  Expected<std::vector<serials::SerialField>> fields = ReadWindowSerialFields(serial_texts_);
  Expected<std::unique_ptr<store::SerialStore>> opened =
      fields ? OpenWindowSerialStore(store_uri_, *fields) : Expected<std::unique_ptr<store::SerialStore>>(fields.error());
  if (!opened) {
    ShowMessageBox(this, RefusalText(opened.error()), FromUtf8(run::kCaptionError));
    return false;
  }
  serial_fields_ = std::move(*fields);
  store_ = std::move(*opened);
  return true;
}

namespace {

// The system's words at the end of a run log's error.
QString ReasonOf(const Error& error) {
  const std::string& message = error.message;
  const std::size_t colon = message.rfind(": ");
  return FromUtf8(colon == std::string::npos ? message : message.substr(colon + 2));
}

}  // namespace

bool TForm1::OpenRunLog() {
  if (!store_uri_.empty() && !store_) {
    // The records' session names the store: opened anew with it.
    log_.reset();
    if (!OpenSerialStore()) return false;
  }
  if (log_) return true;
  runlog::RecordTargets targets;
  if (log_path_) targets.log_path = *log_path_;
  targets.store = store_.get();
  targets.operator_name = operator_name_;
  auto opened = runlog::LogSession::Open(targets, tool_version_);
  if (opened) {
    log_ = std::move(*opened);
    return true;
  }
  ShowMessageBox(this,
                 QStringLiteral("Невозможно открыть журнал %1 !\n%2\nЗагрузка невозможна без журнала.")
                     .arg(FromUtf8(log_path_ ? *log_path_ : store_uri_), ReasonOf(opened.error())),
                 FromUtf8(run::kCaptionError));
  return false;
}

void TForm1::EndRunForLog() {
  run_.EndIfUnrecorded();
  const Error& failure = *recorder_->failure();
  ShowMessageBox(this,
                 QStringLiteral("Невозможно записать журнал %1 !\n%2\nИзделие не считается запрограммированным.")
                     .arg(FromUtf8(log_path_ ? *log_path_ : store_uri_), ReasonOf(failure)),
                 FromUtf8(run::kCaptionError));
}

void TForm1::TimerProtoTimer() { run_.ReplyTimerTick(); }

void TForm1::TimerBootTimer() { run_.RequestTimerTick(); }

void TForm1::BeginFile(std::int32_t index) { run_.BeginFile(index); }

void TForm1::StopTimers() { run_.StopTimers(); }

void TForm1::SetFilesCaption(const std::string& text) { SetLabelText(LabelFiles, FromUtf8(text)); }

void TForm1::SetFilesProgress(int position) { ProgressBarFiles->setValue(position); }

void TForm1::SetFileDescCaption(const std::string& text) {
  SetLabelText(LabelFileDesc, FromUtf8(text));
}

void TForm1::SetCurFileProgress(int position) { ProgressBarCurFile->setValue(position); }

void TForm1::SetStatusText(const std::string& text) { ShowStatus(FromUtf8(text)); }

void TForm1::SetOpenEnabled(bool enabled) { ButtonOpen->setEnabled(enabled); }

void TForm1::SetBootCancelCaption(const std::string& text) {
  ButtonBootCancel->setText(FromUtf8(text));
}

void TForm1::ShowMessage(const std::string& text, const std::string& caption) {
  ShowMessageBox(this, FromUtf8(text), FromUtf8(caption));
}

}  // namespace pkgflash::app
