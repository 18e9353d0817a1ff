#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "package/firmware_package.h"
#include "runlog/log_session.h"
#include "serial/port_list.h"
#include "serials/serial_field.h"
#include "station/station.h"
#include "trust/trust_policy.h"
#include "store/serial_store.h"

class QSettings;

namespace pkgflash::app::station_window {

// What the command line gave: `[PACKAGE] [--port A ...] [--baud N] [--log FILE]
// [--trust KEY ...] [--package-sha256 HEX]
// [--store STORE [--serial POOL:ENTRY:ADDRESS:FORMAT ...]] [--operator NAME]`.
struct StationRequest {
  std::optional<std::string> package;
  std::vector<std::string> ports;
  std::optional<std::string> baud;
  std::optional<std::string> log;
  trust::AdmissionOptions admission;  // --trust, --package-sha256
  std::optional<std::string> store;
  std::vector<std::string> serials;
  std::optional<std::string> operator_name;
};

// The arguments after the program's name; a Usage error names the one that
// cannot be taken.
Expected<StationRequest> ParseStationArguments(const std::vector<std::string>& arguments);

// A package read once, with the SHA-256 of the bytes read and its signer.
struct LoadedPackage {
  std::string path;  // UTF-8, as given
  std::unique_ptr<FirmwarePackage> package;
  std::string sha256;
  std::string signer;  // the valid signature's fingerprint, or empty
};

// Loads a package for the station; one without images is refused (there is
// nothing to program), and so is one that the trusted keys (`admission`'s and
// the machine-wide folder's) or the pinned digest do not admit. The error's
// notice is the window's text.
Expected<LoadedPackage> LoadStationPackage(const std::string& path, const trust::AdmissionOptions& admission = {});

// The station's ports from the names the operator gave (paths, COMn, by-id
// names, usb:...). Refused: no name, more
// than 16, a name that leads nowhere, and two names for one device (it would
// program one product twice at once). The error's notice is the window's text.
Expected<std::vector<station::StationPort>> ResolveStationPorts(const std::vector<std::string>& names,
                                                                const std::vector<serial::PortInfo>& known);

// Everything a station needs, checked and opened: the window starts from it.
struct StationSetup {
  LoadedPackage package;
  std::vector<station::StationPort> ports;
  station::StationSettings settings;
  std::string log_path;
  // The store of serial numbers, open (none without one), and the fields
  // each product's images get; the store outlives the session below.
  std::string store_uri;
  std::unique_ptr<store::SerialStore> store;
  std::vector<serials::SerialField> fields;
  std::string operator_name;  // empty: nobody said
  std::unique_ptr<runlog::LogSession> log;  // the records' session, open
};

// The serial numbers and the operator a station is started with.
struct SerialChoice {
  std::string store;  // empty: none
  std::vector<std::string> fields;
  std::string operator_name;
  // The package the fields are checked against; needed with fields.
  const FirmwarePackage* package = nullptr;
};

// Checks the ports and the line rate and opens the log: a setup the window
// starts from once the caller puts the package in; the error says what was
// refused.
Expected<StationSetup> PrepareStation(const std::vector<std::string>& port_names,
                                      const std::string& baud, const std::string& log_path,
                                      const std::vector<serial::PortInfo>& known, const SerialChoice& choice = {});

// The run log of today in the user's data folder, e.g.
// ~/.local/share/pkgflash/pkgflash-station/station-2026-12-16.jsonl.
QString DefaultLogPath();

// Opens the records' session on the log (creating its folder); the error
// names the file and the system's reason, its notice is the window's text.
Expected<std::unique_ptr<runlog::LogSession>> OpenStationLog(const std::string& path,
                                                             runlog::RecordSink* store = nullptr,
                                                             const std::string& operator_name = {});

// An error as a message box shows it: the window's text, then the detail
// (a refused package's reason is in the text already).
QString ErrorText(const Error& error);

// Whether `baud` is in the window's speed list (SpeedListItems); 38400 is the
// default.
bool IsStationBaud(const std::string& baud);

// What the start dialog remembers for the next start.
struct RememberedChoice {
  QString package;
  QStringList ports;
  QString baud;
  QString operator_name;
};
RememberedChoice Remembered(QSettings& settings);
void Remember(QSettings& settings, const StationSetup& setup);

}  // namespace pkgflash::app::station_window
