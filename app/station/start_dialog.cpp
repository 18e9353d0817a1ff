/*
 * Builds the station's start dialog, seeding each field from the command-line request and, where
 * the request is silent, from the settings remembered at the last start. ShowPackage loads and
 * admits a package as soon as one is named and keeps it in package_, so the bytes whose digest is
 * shown are the bytes later handed on. The port list keeps each port's plain name in the item data
 * under kNameRole, while the visible text may add a by-id name. Start reloads a failed package if
 * needed and passes the ticked ports, speed, log and serial choice to PrepareStation. It then
 * moves the loaded package into the resulting setup, remembers the choice and accepts the dialog;
 * TakeSetup hands that setup out once.
 */
#include "app/station/start_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "app/message_box.h"
#include "app/speed_list.h"
#include "app/window_font.h"
#include "package/text_codec.h"

namespace pkgflash::app::station_window {
namespace {

// Reads the std::string as UTF-8; every request value and port name reaches the widgets through
// here.
QString Utf8(const std::string& text) { return QString::fromStdString(text); }

// The port's name stays in the item's data; the text adds its stable name.
constexpr int kNameRole = Qt::UserRole;

// The label gets the shared label font, and the parent owns it through Qt's parent-child
// ownership.
QLabel* FieldLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(LabelFont());
  return label;
}

// With autoDefault off, the button never becomes the dialog's default button, so Enter in a field
// does not open a file dialog; the object name makes each browse button findable by name.
QPushButton* BrowseButton(const char* name, QWidget* parent) {
  auto* button = new QPushButton(QStringLiteral("Обзор"), parent);
  button->setObjectName(QLatin1String(name));
  button->setAutoDefault(false);
  return button;
}

}  // namespace

StartDialog::StartDialog(const StationRequest& request, QSettings& settings, std::vector<serial::PortInfo> known,
                         QWidget* parent)
    : QDialog(parent), settings_(settings), known_(std::move(known)), admission_(request.admission) {
  setObjectName(QStringLiteral("StartDialog"));
  setWindowTitle(QStringLiteral("Запуск станции"));
  setFont(WindowFont());
  // Read once; each field below takes the request's value when it was given, else the remembered
  // one.
  const RememberedChoice remembered = Remembered(settings_);

  package_edit_ = new QLineEdit(this);
  package_edit_->setObjectName(QStringLiteral("EditPackage"));
  // Read-only: only ShowPackage sets this text, so it always names the last package path tried,
  // whether or not it loaded.
  package_edit_->setReadOnly(true);
  package_edit_->setMinimumWidth(360);
  QPushButton* package_button = BrowseButton("ButtonPackage", this);
  connect(package_button, &QPushButton::clicked, this, &StartDialog::ChoosePackage);
  description_label_ = new QLabel(this);
  description_label_->setObjectName(QStringLiteral("LabelDescription"));
  entries_label_ = new QLabel(this);
  entries_label_->setObjectName(QStringLiteral("LabelEntries"));
  digest_label_ = new QLabel(this);
  digest_label_->setObjectName(QStringLiteral("LabelSha256"));
  // Selectable so the operator can copy the digest.
  digest_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Plain text, so a description or an error message that looks like markup is shown literally.
  for (QLabel* label : {description_label_, entries_label_, digest_label_}) label->setTextFormat(Qt::PlainText);

  port_list_ = new QListWidget(this);
  port_list_->setObjectName(QStringLiteral("ListPorts"));
  port_list_->setMinimumHeight(120);
  port_edit_ = new QLineEdit(this);
  port_edit_->setObjectName(QStringLiteral("EditPortName"));
  port_edit_->setPlaceholderText(QStringLiteral("/dev/ttyUSB0, COM3, usb:0403:6001:A12345"));
  auto* add_button = new QPushButton(QStringLiteral("Добавить"), this);
  add_button->setObjectName(QStringLiteral("ButtonAddPort"));
  add_button->setAutoDefault(false);
  connect(add_button, &QPushButton::clicked, this, &StartDialog::AddTypedPort);
  // Enter in the edit adds the typed name, just as the add button does.
  connect(port_edit_, &QLineEdit::returnPressed, this, &StartDialog::AddTypedPort);

  speed_combo_ = new QComboBox(this);
  speed_combo_->setObjectName(QStringLiteral("ComboBoxSpeed"));
  speed_combo_->addItems(SpeedListItems());
  // Both sources already hold a listed rate: the parser rejects any other --baud value, and
  // Remembered falls back to 38400, so setCurrentText always finds its item.
  speed_combo_->setCurrentText(request.baud ? Utf8(*request.baud) : remembered.baud);

  log_edit_ = new QLineEdit(this);
  log_edit_->setObjectName(QStringLiteral("EditLog"));
  // Without --log this is today's default file; the log path is not among the remembered settings.
  log_edit_->setText(request.log ? Utf8(*request.log) : DefaultLogPath());
  QPushButton* log_button = BrowseButton("ButtonLog", this);
  operator_edit_ = new QLineEdit(this);
  operator_edit_->setObjectName(QStringLiteral("EditOperator"));
  operator_edit_->setText(request.operator_name ? Utf8(*request.operator_name) : remembered.operator_name);
  // An empty store_ means no store; serials_ goes unchanged to PrepareStation, which parses it.
  store_ = request.store.value_or(std::string());
  serials_ = request.serials;
  connect(log_button, &QPushButton::clicked, this, &StartDialog::ChooseLog);

  auto* buttons = new QDialogButtonBox(this);
  start_button_ = buttons->addButton(QStringLiteral("Начать"), QDialogButtonBox::AcceptRole);
  start_button_->setObjectName(QStringLiteral("ButtonStart"));
  QPushButton* cancel = buttons->addButton(QStringLiteral("Отмена"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("ButtonCancel"));
  connect(start_button_, &QPushButton::clicked, this, &StartDialog::Start);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* form = new QFormLayout;
  auto* package_row = new QHBoxLayout;
  package_row->addWidget(package_edit_, 1);
  package_row->addWidget(package_button);
  form->addRow(FieldLabel(QStringLiteral("Пакет:"), this), package_row);
  form->addRow(QStringLiteral("Описание:"), description_label_);
  form->addRow(QStringLiteral("Файлов:"), entries_label_);
  form->addRow(QStringLiteral("SHA-256:"), digest_label_);
  auto* port_row = new QHBoxLayout;
  port_row->addWidget(port_edit_, 1);
  port_row->addWidget(add_button);
  auto* ports = new QVBoxLayout;
  ports->addWidget(port_list_);
  ports->addLayout(port_row);
  form->addRow(FieldLabel(QStringLiteral("Порты:"), this), ports);
  form->addRow(FieldLabel(QStringLiteral("Скорость:"), this), speed_combo_);
  auto* log_row = new QHBoxLayout;
  log_row->addWidget(log_edit_, 1);
  log_row->addWidget(log_button);
  form->addRow(FieldLabel(QStringLiteral("Журнал:"), this), log_row);
  form->addRow(FieldLabel(QStringLiteral("Оператор:"), this), operator_edit_);
  // A store row appears only when the command line gave one; the dialog offers no way to choose a
  // store.
  if (!store_.empty()) {
    auto* store_label = new QLabel(Utf8(store_), this);
    store_label->setObjectName(QStringLiteral("LabelStore"));
    store_label->setTextFormat(Qt::PlainText);
    form->addRow(QStringLiteral("Серийные номера:"), store_label);
  }
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);

  // The machine's ports, then the names given or remembered, ticked.
  for (const serial::PortInfo& port : known_) AddPort(Utf8(port.device), Utf8(port.by_id), false);
  QStringList chosen;
  for (const std::string& name : request.ports) chosen << Utf8(name);
  // Remembered ports are used only when the command line named none, and every chosen name is
  // ticked.
  if (request.ports.empty()) chosen = remembered.ports;
  // AddPort matches on the plain name, so a chosen name that is already a machine port just gets
  // ticked; any other name becomes a new item without a by-id suffix.
  for (const QString& name : chosen) AddPort(name, {}, true);

  const QString package = request.package ? Utf8(*request.package) : remembered.package;
  // A failed load leaves its reason in the description label and package_ empty; Start retries
  // that path.
  if (!package.isEmpty()) ShowPackage(package);
}

// Matches on the stored name, not on the shown text. An existing item is never unticked, so
// calling this with ticked=false on a listed name changes nothing. Example: name "COM3" with by_id
// "X" is shown as "COM3  (X)", but its data stays "COM3".
void StartDialog::AddPort(const QString& name, const QString& by_id, bool ticked) {
  for (int i = 0; i < port_list_->count(); ++i) {
    QListWidgetItem* item = port_list_->item(i);
    if (item->data(kNameRole).toString() == name) {
      if (ticked) item->setCheckState(Qt::Checked);
      return;
    }
  }
  auto* item = new QListWidgetItem(by_id.isEmpty() ? name : name + QStringLiteral("  (") + by_id + QLatin1Char(')'));
  item->setData(kNameRole, name);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
  item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
  port_list_->addItem(item);
}

void StartDialog::AddTypedPort() {
  // Surrounding spaces are dropped, and an empty entry is ignored; the edit is cleared only after
  // the name is added.
  const QString name = port_edit_->text().trimmed();
  if (name.isEmpty()) return;
  AddPort(name, {}, true);
  port_edit_->clear();
}

// Reads the data role, so the by-id suffix shown in the list never reaches PrepareStation.
std::vector<std::string> StartDialog::ChosenPorts() const {
  std::vector<std::string> names;
  for (int i = 0; i < port_list_->count(); ++i) {
    const QListWidgetItem* item = port_list_->item(i);
    if (item->checkState() == Qt::Checked) names.push_back(item->data(kNameRole).toString().toStdString());
  }
  return names;
}

void StartDialog::ChoosePackage() {
  QFileDialog dialog(this, QStringLiteral("Пакет прошивок"));
  dialog.setObjectName(QStringLiteral("OpenPackageDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setNameFilter(QStringLiteral("Пакет прошивок (*.pkg)"));
  // Opens in the folder of the current path, even when that package failed to load.
  if (!package_edit_->text().isEmpty()) dialog.setDirectory(QFileInfo(package_edit_->text()).absolutePath());
  // Cancelling leaves the current package and its labels as they were.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  ShowPackage(dialog.selectedFiles().front());
}

void StartDialog::ChooseLog() {
  QFileDialog dialog(this, QStringLiteral("Журнал"));
  dialog.setObjectName(QStringLiteral("LogFileDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Records are appended: choosing an existing log is the normal case.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setNameFilter(QStringLiteral("Журнал (*.jsonl)"));
  // Preselects the current log path, so confirming the file dialog without changes keeps it.
  dialog.selectFile(log_edit_->text());
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  log_edit_->setText(dialog.selectedFiles().front());
}

// The package is read here, once: what is shown and then programmed and
// logged are the same bytes.
Status StartDialog::ShowPackage(const QString& path) {
  // Everything is cleared first, so a failed load never leaves the previous package or its labels
  // behind.
  package_.reset();
  package_edit_->setText(path);
  description_label_->clear();
  entries_label_->clear();
  digest_label_->clear();
  Expected<LoadedPackage> loaded = LoadStationPackage(path.toStdString(), admission_);
  if (!loaded) {
    // The notice, the operator's text, is preferred; the English message is shown only when there
    // is no notice.
    description_label_->setText(Utf8(loaded.error().notice.empty() ? loaded.error().message : loaded.error().notice));
    return loaded.error();
  }
  description_label_->setText(Utf8(FieldText(loaded->package->description)));
  entries_label_->setText(QString::number(loaded->package->file_count));
  digest_label_->setText(Utf8(loaded->sha256));
  // Moved in only after the labels are filled; from here on package_ holds what is displayed.
  package_ = std::move(*loaded);
  return {};
}

void StartDialog::Refuse(const Error& error) {
  ShowMessageBox(this, ErrorText(error), QStringLiteral("Ошибка !"));
}

// The order is: the package, then PrepareStation (ports, rate, fields, store, log), then the
// package moves into the setup. A refusal shows a box and leaves the dialog open with its inputs
// intact.
void StartDialog::Start() {
  if (!package_) {
    // None chosen asks for one; one that failed to load says why again.
    if (package_edit_->text().isEmpty()) {
      ShowMessageBox(this, QStringLiteral("Выберите пакет для загрузки !"), QStringLiteral("Ошибка !"));
      return;
    }
    // Here the text is set but package_ is empty, so the last load failed; reloading either
    // succeeds or shows the reason in a box.
    if (const Status loaded = ShowPackage(package_edit_->text()); !loaded) return Refuse(loaded.error());
  }
  SerialChoice serials;
  serials.store = store_;
  serials.fields = serials_;
  serials.operator_name = operator_edit_->text().trimmed().toStdString();
  // A non-owning pointer that PrepareStation needs only to check the serial fields against the
  // package's images.
  serials.package = package_->package.get();
  Expected<StationSetup> setup = PrepareStation(ChosenPorts(), speed_combo_->currentText().toStdString(),
                                                log_edit_->text().trimmed().toStdString(), known_, serials);
  // On a refusal package_ is kept, so the next Start does not read the package again.
  if (!setup) return Refuse(setup.error());
  setup->package = std::move(*package_);
  // Reset after the move, so package_ is empty rather than holding a moved-from value.
  package_.reset();
  // Settings are written only for a start that succeeded.
  Remember(settings_, *setup);
  setup_ = std::move(*setup);
  // Closes with Accepted; the caller then takes the setup through TakeSetup.
  accept();
}

// Precondition: Start has succeeded and TakeSetup has not been called yet; otherwise setup_ is
// empty and dereferencing it is undefined.
StationSetup StartDialog::TakeSetup() {
  StationSetup setup = std::move(*setup_);
  setup_.reset();
  return setup;
}

}  // namespace pkgflash::app::station_window
