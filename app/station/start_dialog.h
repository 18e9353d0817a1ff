#pragma once

#include <QDialog>
#include <optional>

#include "app/station/station_setup.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSettings;

namespace pkgflash::app::station_window {

// Asks what the command line did not give: the package, the ports, the line
// rate, the log and who runs the line (the operator). "Начать" checks them all (the package is read, the names
// resolved, the log opened) and closes the dialog only when the station can
// start; what was refused is told in a message box.
class StartDialog final : public QDialog {
  Q_OBJECT

 public:
  // Starts from the command line's values, else from what `settings`
  // remembers of the last start; remembers the new choice on "Начать".
  StartDialog(const StationRequest& request, QSettings& settings, std::vector<serial::PortInfo> known,
              QWidget* parent = nullptr);

  // After "Начать": the checked setup, once.
  StationSetup TakeSetup();

  // The port names ticked, in the list's order.
  std::vector<std::string> ChosenPorts() const;

 private:
  void ChoosePackage();
  void ChooseLog();
  void AddTypedPort();
  // Reads the package and shows its description, entry count and SHA-256.
  Status ShowPackage(const QString& path);
  // A port in the list, ticked or not; a name already there is ticked.
  void AddPort(const QString& name, const QString& by_id, bool ticked);
  void Start();
  void Refuse(const Error& error);

  QSettings& settings_;
  std::vector<serial::PortInfo> known_;
  // The keys and the digest the command line gave: every package chosen here
  // is admitted by them (and by the machine-wide folder).
  trust::AdmissionOptions admission_;
  std::optional<LoadedPackage> package_;
  std::optional<StationSetup> setup_;
  QLineEdit* package_edit_;
  QLabel* description_label_;
  QLabel* entries_label_;
  QLabel* digest_label_;
  QListWidget* port_list_;
  QLineEdit* port_edit_;
  QComboBox* speed_combo_;
  QLineEdit* log_edit_;
  QLineEdit* operator_edit_;
  // The command line's store and fields: the dialog shows the store.
  std::string store_;
  std::vector<std::string> serials_;
  QPushButton* start_button_;
};

}  // namespace pkgflash::app::station_window
