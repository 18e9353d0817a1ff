/*
 * Turns command-line words and dialog choices into a ready StationSetup. ParseStationArguments
 * checks the shape of each option, and LoadStationPackage loads and admits the package.
 * PrepareStation resolves the ports, checks the rate, reads and checks the serial fields, opens
 * the store and then the log, in that order, and returns the first refusal. Each refusal carries a
 * notice for the message box beside an English message, and ErrorText joins the two. Remembered
 * and Remember read and write the last start's package, ports, rate and operator.
 */
#include "app/station/station_setup.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>

#include "app/serial_store_setup.h"
#include "app/speed_list.h"
#include "package/package_loader.h"
#include "runlog/package_digest.h"
#include "serials/product_serials.h"
#include "serial/port.h"
#include "serial/port_list.h"
#include "version/version_text.h"

namespace pkgflash::app::station_window {
namespace {

// The log path is not kept under any key, so every start defaults to today's file unless --log or
// the dialog says otherwise.
constexpr const char* kPackageKey = "station/package";
constexpr const char* kPortsKey = "station/ports";
constexpr const char* kBaudKey = "station/baud";
constexpr const char* kOperatorKey = "station/operator";

// Builds an Error whose notice is the operator's text and whose message is the English detail;
// context defaults to empty.
Error Refusal(ErrorKind kind, std::string notice, std::string message, std::string context = {}) {
  Error error(kind, std::move(message), std::move(context));
  error.notice = std::move(notice);
  return error;
}

}  // namespace

// Later repeats of a single-valued option overwrite earlier ones, while --port, --trust and
// --serial accumulate in the order given.
Expected<StationRequest> ParseStationArguments(const std::vector<std::string>& arguments) {
  StationRequest request;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Consumes the next argument by advancing i, so the loop skips over the value; an option at
    // the very end has no value and is refused.
    auto value = [&](std::string& into) -> bool {
      if (i + 1 >= arguments.size()) return false;
      into = arguments[++i];
      return true;
    };
    std::string text;
    if (argument == "--port") {
      if (!value(text) || text.empty()) return Error(ErrorKind::Usage, "--port needs a port name");
      request.ports.push_back(text);
    } else if (argument == "--baud") {
      // The value must match a speed-list entry as text, e.g. "38400" is accepted but "38400.0" is
      // not.
      if (!value(text) || !IsStationBaud(text)) {
        return Error(ErrorKind::Usage, "--baud needs one of " + SpeedListItems().join(QStringLiteral(", ")).toStdString());
      }
      request.baud = text;
    } else if (argument == "--log") {
      if (!value(text) || text.empty()) return Error(ErrorKind::Usage, "--log needs a file name");
      request.log = text;
    } else if (argument == "--trust") {
      if (!value(text) || text.empty()) return Error(ErrorKind::Usage, "--trust needs a key file or folder");
      request.admission.trust.push_back(text);
    } else if (argument == "--package-sha256") {
      // Exactly 64 hex digits in either case; 63 digits, or a "g" anywhere, is refused.
      if (!value(text) || text.size() != 64 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return Error(ErrorKind::Usage, "--package-sha256 needs 64 hex digits");
      }
      request.admission.package_sha256 = text;
    } else if (argument == "--store") {
      if (!value(text) || text.empty()) return Error(ErrorKind::Usage, "--store needs a store (sqlite:PATH or postgresql://...)");
      request.store = text;
    } else if (argument == "--serial") {
      if (!value(text)) return Error(ErrorKind::Usage, "--serial needs POOL:ENTRY:ADDRESS:FORMAT");
      // Parsed here only to reject a malformed field early; the raw text is kept and parsed again
      // by ReadWindowSerialFields in PrepareStation.
      if (const Expected<serials::SerialField> field = serials::ParseSerialField(text); !field) return field.error();
      request.serials.push_back(text);
    } else if (argument == "--operator") {
      if (!value(text) || text.empty()) return Error(ErrorKind::Usage, "--operator needs a name");
      request.operator_name = text;
    } else if (argument.rfind("-", 0) == 0 && argument.size() > 1) {
      return Error(ErrorKind::Usage, "unknown option " + argument);
    } else if (request.package) {
      return Error(ErrorKind::Usage, "one package only; \"" + argument + "\" is a second");
    } else {
      request.package = argument;
    }
  }
  // Checked after the loop, so --serial may come before --store on the command line.
  if (!request.serials.empty() && !request.store) {
    return Error(ErrorKind::Usage, "--serial needs --store: the serial numbers come from a store's pools");
  }
  return request;
}

Expected<LoadedPackage> LoadStationPackage(const std::string& path, const trust::AdmissionOptions& admission) {
  LoadedPackage loaded;
  loaded.path = path;
  loaded.package = std::make_unique<FirmwarePackage>();
  // The package is allocated before loading so that it can be filled in place; on failure
  // ReleaseImages frees whatever was read before the error is returned.
  Expected<trust::AdmittedPackage> admitted = trust::LoadAdmittedPackage(path, admission, *loaded.package);
  if (!admitted) {
    ReleaseImages(*loaded.package);
    return admitted.error();
  }
  loaded.sha256 = admitted->sha256;
  loaded.signer = admitted->signer;
  // A package that is admitted but has no images is still refused, e.g. one with file_count 0.
  if (loaded.package->file_count <= 0) {
    return Refusal(ErrorKind::Package, "Пакет не содержит прошивок !", "the package holds no image", path);
  }
  return loaded;
}

Expected<std::vector<station::StationPort>> ResolveStationPorts(const std::vector<std::string>& names,
                                                                const std::vector<serial::PortInfo>& known) {
  // Both counts are checked before any lookup, so no device is touched for a list that is too
  // short or too long.
  if (names.empty()) return Refusal(ErrorKind::Usage, "Не выбран ни один порт !", "no port given");
  if (names.size() > kMaxEntries) {
    return Refusal(ErrorKind::Usage, "Станция обслуживает не больше 16 портов !",
                   std::to_string(names.size()) + " ports given, at most 16 are served");
  }
  serial::PortLookup lookup;
  lookup.ports = known;
  // All names are resolved together, and same_device reports at most one pair of indices (earlier,
  // later) that lead to one device.
  const serial::ResolvedPorts resolved = serial::ResolvePorts(names, lookup);
  std::vector<station::StationPort> ports;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // Refused at the first name that is wrong in itself or names a device
    // named before.
    const std::optional<serial::SameDevice>& same = resolved.same_device;
    // The pair is reported at its later index, so a bad name earlier in the list is refused first.
    // Example: with names {A, B, A2}, where A2 is A's device, same is (0, 2), and an invalid B at
    // index 1 is reported before the pair.
    if (same && same->second == i) {
      const std::string& before = names[same->first];
      return Refusal(ErrorKind::Usage, "Порты " + before + " и " + name + " - одно и то же устройство !",
                     before + " and " + name + " name the same device");
    }
    const Expected<std::string>& path = resolved.names[i];
    if (!path) {
      Error error = path.error();
      // The lookup's own error is kept as the detail, and only the operator's text is added.
      error.notice = "Неверное имя порта " + name + " !";
      return error;
    }
    // Each port keeps the name as given, the resolved path, and a label SlotName builds from both.
    ports.push_back(station::StationPort{.given = name, .path = *path, .label = serial::SlotName(name, *path)});
  }
  return ports;
}

Expected<StationSetup> PrepareStation(const std::vector<std::string>& port_names,
                                      const std::string& baud, const std::string& log_path,
                                      const std::vector<serial::PortInfo>& known, const SerialChoice& choice) {
  Expected<std::vector<station::StationPort>> ports = ResolveStationPorts(port_names, known);
  if (!ports) return ports.error();
  if (!IsStationBaud(baud)) return Refusal(ErrorKind::Usage, "Неверная скорость " + baud + " !", "bad line rate " + baud);
  if (log_path.empty()) return Refusal(ErrorKind::Log, "Укажите файл журнала !", "no log file given");
  StationSetup setup;
  setup.operator_name = choice.operator_name;
  // Fields are parsed before the store opens, because OpenWindowSerialStore takes them.
  Expected<std::vector<serials::SerialField>> fields = ReadWindowSerialFields(choice.fields);
  if (!fields) return fields.error();
  setup.fields = std::move(*fields);
  // Without a package the fields are not checked against images; callers in this program always
  // pass one.
  if (choice.package != nullptr) {
    if (const Status fits = CheckWindowSerialFields(setup.fields, *choice.package); !fits) return fits.error();
  }
  if (!choice.store.empty()) {
    // Opened before the log: the store keeps the records too.
    Expected<std::unique_ptr<store::SerialStore>> opened = OpenWindowSerialStore(choice.store, setup.fields);
    if (!opened) return opened.error();
    setup.store = std::move(*opened);
    setup.store_uri = choice.store;
  }
  // The store pointer is null when there is no store, and the log session then records to the file
  // only.
  Expected<std::unique_ptr<runlog::LogSession>> log = OpenStationLog(log_path, setup.store.get(), setup.operator_name);
  if (!log) return log.error();
  setup.ports = std::move(*ports);
  setup.settings.baud = baud;
  setup.log_path = log_path;
  setup.log = std::move(*log);
  // setup.package is still empty; the caller moves the loaded package in.
  return setup;
}

QString DefaultLogPath() {
  // The folder follows the application's organization and name, which main sets before any window;
  // the date is the local date at call time.
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  return QDir(folder).filePath(QStringLiteral("station-%1.jsonl")
                                   .arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))));
}

Expected<std::unique_ptr<runlog::LogSession>> OpenStationLog(const std::string& path, runlog::RecordSink* store,
                                                             const std::string& operator_name) {
  const QString folder = QFileInfo(QString::fromStdString(path)).absolutePath();
  // mkpath also returns true for a folder that already exists, so only a folder that cannot be
  // created is refused here.
  if (!QDir().mkpath(folder)) {
    return Refusal(ErrorKind::Log, "Невозможно открыть журнал " + path + " !",
                   "cannot create the folder " + folder.toStdString(), path);
  }
  runlog::RecordTargets targets = runlog::RecordTargets::LogOnly(path);
  targets.store = store;
  // An empty name leaves the targets' operator unset rather than setting it to an empty string.
  if (!operator_name.empty()) targets.operator_name = operator_name;
  Expected<std::unique_ptr<runlog::LogSession>> log = runlog::LogSession::Open(targets, kVersionText);
  if (!log) {
    Error error = log.error();
    error.notice = "Невозможно открыть журнал " + path + " !";
    return error;
  }
  return std::move(*log);
}

QString ErrorText(const Error& error) {
  // For an untrusted package with a notice, only the notice is shown. Otherwise the text is the
  // notice, then a newline and the message when both exist, or whichever one is present.
  if (error.kind == ErrorKind::Untrusted && !error.notice.empty()) return QString::fromStdString(error.notice);
  QString text = QString::fromStdString(error.notice.empty() ? error.message : error.notice);
  if (!error.notice.empty() && !error.message.empty()) text += QLatin1Char('\n') + QString::fromStdString(error.message);
  return text;
}

// An exact text match against the speed list, so "038400" is refused.
bool IsStationBaud(const std::string& baud) { return SpeedListItems().contains(QString::fromStdString(baud)); }

RememberedChoice Remembered(QSettings& settings) {
  RememberedChoice choice;
  choice.package = settings.value(QLatin1String(kPackageKey)).toString();
  choice.ports = settings.value(QLatin1String(kPortsKey)).toStringList();
  choice.baud = settings.value(QLatin1String(kBaudKey)).toString();
  // A missing or stale rate in the settings falls back to 38400; missing keys leave the other
  // fields empty.
  if (!IsStationBaud(choice.baud.toStdString())) choice.baud = QStringLiteral("38400");
  choice.operator_name = settings.value(QLatin1String(kOperatorKey)).toString();
  return choice;
}

void Remember(QSettings& settings, const StationSetup& setup) {
  QStringList ports;
  // Stores the names as the operator gave them, not the resolved paths, so by-id and usb: names
  // resolve afresh at the next start.
  for (const station::StationPort& port : setup.ports) ports << QString::fromStdString(port.given);
  settings.setValue(QLatin1String(kPackageKey), QString::fromStdString(setup.package.path));
  settings.setValue(QLatin1String(kPortsKey), ports);
  settings.setValue(QLatin1String(kBaudKey), QString::fromStdString(setup.settings.baud));
  settings.setValue(QLatin1String(kOperatorKey), QString::fromStdString(setup.operator_name));
  // sync writes the settings at once, so the next start sees them even if this run ends abruptly.
  settings.sync();
}

}  // namespace pkgflash::app::station_window
