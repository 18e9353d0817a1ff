#include <QMessageBox>
#include <QSettings>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/message_box.h"
#include "app/station/start_dialog.h"
#include "app/station/station_setup.h"
#include "app/station/station_window.h"
#include "app/station/stop_signals.h"
#include "app/tool_application.h"
#include "serial/port_list.h"
#include "version/version_text.h"

namespace {

using namespace pkgflash;
using namespace pkgflash::app::station_window;

constexpr const char* kUsage =
    "usage: pkgflash-station [PACKAGE] [--port PORT ...] [--baud RATE] [--log FILE]\n"
    "                        [--trust KEY ...] [--package-sha256 HEX]\n"
    "                        [--store STORE [--serial POOL:ENTRY:ADDRESS:FORMAT ...]] [--operator NAME]\n"
    "What is not given is asked in the start dialog.\n"
    "  --trust KEY            program only a package signed by this key (a .pub file, or a folder\n"
    "                         whose *.pub files are all trusted); repeatable\n"
    "  --package-sha256 HEX   program only the package whose SHA-256 is HEX\n"
    "Any other package is refused in a box before a port is opened.\n";

// The command line's package and ports start the station without the
// dialog; what they lack, or what is refused, is asked there.
std::optional<StationSetup> SetupFromCommandLine(const StationRequest& request,
                                                 const std::vector<serial::PortInfo>& known, QSettings& settings) {
  if (!request.package || request.ports.empty()) return std::nullopt;
  Expected<LoadedPackage> package = LoadStationPackage(*request.package, request.admission);
  if (!package) {
    app::ShowMessageBox(nullptr, ErrorText(package.error()), QStringLiteral("Ошибка !"));
    return std::nullopt;
  }
  const std::string log = request.log ? *request.log : DefaultLogPath().toStdString();
  SerialChoice serials;
  serials.store = request.store.value_or(std::string());
  serials.fields = request.serials;
  // Who runs the line: as given, else as the last start remembered it.
  serials.operator_name = request.operator_name ? *request.operator_name
                                                : Remembered(settings).operator_name.toStdString();
  serials.package = package->package.get();
  Expected<StationSetup> setup = PrepareStation(request.ports, request.baud.value_or("38400"), log, known, serials);
  if (!setup) {
    app::ShowMessageBox(nullptr, ErrorText(setup.error()), QStringLiteral("Ошибка !"));
    return std::nullopt;
  }
  setup->package = std::move(*package);
  return std::move(*setup);
}

}  // namespace

// The station's entry: the start dialog for what the command line lacks,
// then the station's window until it is closed. Exit status 0, or 2 for
// arguments that cannot be taken. SIGINT, SIGTERM and SIGHUP stop it as
// "Стоп" does and end it with 0.
int main(int argc, char** argv) {
  // Before anything else: a signal from here on waits for its handler.
  HoldStopSignals();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pkgflash-station %s\n", kVersionText);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  app::ToolApplication application(argc, argv);
  app::ToolApplication::setOrganizationName(QStringLiteral("pkgflash"));
  app::ToolApplication::setApplicationName(QStringLiteral("pkgflash-station"));
  app::ToolApplication::setApplicationDisplayName(StationTitle());
  // Whatever shows when the signal comes ends: the dialog as by "Отмента",
  // the station as by "Стоп", then the window.
  bool stopping = false;
  StartDialog* shown_dialog = nullptr;
  StationWindow* shown_window = nullptr;
  StopSignals stop_signals;
  QObject::connect(&stop_signals, &StopSignals::stopRequested, [&] {
    stopping = true;
    if (shown_dialog != nullptr) shown_dialog->reject();
    if (shown_window != nullptr) {
      shown_window->StopStation();
      app::ToolApplication::quit();
    }
  });
  try {
    std::vector<std::string> arguments;
    const QStringList given = app::ToolApplication::arguments();
    for (qsizetype i = 1; i < given.size(); ++i) arguments.push_back(given[i].toStdString());
    const Expected<StationRequest> request = ParseStationArguments(arguments);
    if (!request) {
      // A command line's fault, told on the command line (in its English),
      // before any window; the boxes are the operator's and speak Russian.
      std::fprintf(stderr, "pkgflash-station: %s\n%s", request.error().message.c_str(), kUsage);
      return 2;
    }
    QSettings settings;
    const std::vector<serial::PortInfo> known = serial::ListPorts();
    std::optional<StationSetup> setup = SetupFromCommandLine(*request, known, settings);
    if (setup) {
      Remember(settings, *setup);
    } else {
      StartDialog dialog(*request, settings, known);
      shown_dialog = &dialog;
      const int answer = stopping ? QDialog::Rejected : dialog.exec();
      shown_dialog = nullptr;
      if (answer != QDialog::Accepted) return 0;
      setup = dialog.TakeSetup();
    }
    if (stopping) return 0;
    StationWindow window(std::move(*setup));
    shown_window = &window;
    window.showMaximized();
    app::ToolApplication::exec();
    shown_window = nullptr;
  } catch (const std::exception& e) {
    app::ToolApplication::ShowException(QString::fromLocal8Bit(e.what()));
  }
  return 0;
}
