// `pkgflash station`: a rack where products are put in and taken out all day.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/port_names.h"
#include "cli/progress_texts.h"
#include "cli/run_options.h"
#include "cli/serial_options.h"
#include "cli/stop_signals.h"
#include "cli/trusted_keys.h"
#include "package/printable_text.h"
#include "run/clock.h"
#include "runlog/log_result.h"
#include "runlog/package_digest.h"
#include "runlog/log_session.h"
#include "runlog/run_recorder.h"
#include "serials/station_serials.h"
#include "store/serial_store.h"
#include "serial/port_list.h"
#include "station/station.h"
#include "version/version_text.h"

namespace pkgflash::cli {
namespace {

using std::chrono::milliseconds;

// Filled by the parser in AddStationCommand. baud and wait stay as text so RunStation can reject
// them with usage errors that quote what was given. The defaults here are what capture_default_str
// shows in the help.
struct StationOptions {
  std::string package_path;
  std::vector<std::string> ports;
  std::string baud = "38400";
  std::string wait = "10";
  std::string log_path;
  AdmissionOptions admission;
  bool skip_unchanged = false;
  SerialOptions serials;
};

// The longest wait on the ports, so that a signal is seen soon.
constexpr milliseconds kTurnLimit{50};

// Set by StationLines::Say when a write to stdout fails with EPIPE. RunStation's loop reads it
// after each turn and stops the station as a stop signal would.
std::atomic<bool> g_stdout_gone{false};

// Example: a port with 3 good and 1 bad, and totals of 10 good and 2 bad, gives "port 3 good, 1
// bad; total 10 good, 2 bad".
std::string CountersText(const station::Counters& port, const station::Counters& total) {
  return "port " + std::to_string(port.good) + " good, " + std::to_string(port.bad) + " bad; total " +
         std::to_string(total.good) + " good, " + std::to_string(total.bad) + " bad";
}

// Why a product failed: the log's word for it and where it stood.
std::string FailureText(const station::PortStatus& status) {
  const run::RunEnded& end = status.last_end;
  // A failed log write is reported instead of the run's own outcome, so it is checked first.
  if (status.last_log_failed) return "log-error: its record could not be written";
  std::string text(runlog::ResultText(runlog::ResultOf(end.outcome)));
  // A lost port gets its reason text and no entry position.
  if (end.outcome == run::RunEnd::PortLost) return text + ": " + end.reason;
  // entry is zero-based and negative when no entry applies. The text shows it one-based, so entry
  // 0 of a 3-entry package prints "entry 1/3".
  if (end.entry >= 0) {
    text += ": entry " + std::to_string(end.entry + 1) + "/" + std::to_string(status.file_count) + " \"" +
            end.description + "\"";
    // A refusal that cannot be confirmed gets the bootloader explanation in place of the block
    // number; other refusals name the block, one-based.
    if (end.outcome == run::RunEnd::Refused && end.cannot_confirm) {
      text += ", its bootloader (revision 1) cannot confirm an image with serial numbers";
    } else if (end.outcome == run::RunEnd::Refused) {
      text += ", block " + std::to_string(end.block + 1);
    }
  }
  return text;
}

// " pool=value ..." of a product's serial numbers; empty without them.
std::string SerialsText(const run::ImageSerials& serials) {
  std::string text;
  // Each pair adds a leading space, so the result can follow "PASS" directly: pools a=17 and b=5
  // give " a=17 b=5".
  for (const auto& [pool, value] : serials) text += " " + pool + "=" + std::to_string(value);
  return text;
}

// One line per happening on each port, each prefixed with the port; no
// per-percent lines.
class StationLines final : public station::StationObserver {
 public:
  // Keeps a reference to the caller's pointer, not its value. RunStation builds this observer
  // before the Station exists and sets the pointer afterwards; until then, totals read through it
  // are zero.
  explicit StationLines(const station::Station*& station) : station_(station) {}

  void OnPortChanged(std::size_t port, const station::PortStatus& status) override {
    // Grows the per-port memory on demand, so a port reporting for the first time starts with no
    // earlier status.
    if (seen_.size() <= port) seen_.resize(port + 1);
    const std::optional<station::PortStatus>& before = seen_[port];
    const std::string prefix = status.port + ": ";
    // A port's first status always counts as a phase change, so its starting phase is printed.
    const bool phase_changed = !before || before->phase != status.phase;
    const std::uint64_t judged = status.counters.good + status.counters.bad;
    // A PASS or FAIL line is printed only when the port's good+bad count moved since the last
    // status seen; a first status has nothing to compare with. Example: 4 good 1 bad before and 5
    // good 1 bad now gives 6 against 5, so a line is printed.
    if (before && judged != before->counters.good + before->counters.bad) {
      const station::Counters totals = station_ ? station_->totals() : station::Counters{};
      if (status.verdict == station::Verdict::Good) {
        const std::string skipped = SkippedEntriesText(status.skipped);
        Say(prefix + "PASS" + SerialsText(status.serials) + " (" + CountersText(status.counters, totals) + ")" +
            (skipped.empty() ? "" : "; " + skipped));
      } else {
        Say(prefix + "FAIL " + FailureText(status) + " (" + CountersText(status.counters, totals) + ")");
      }
    }
    switch (status.phase) {
      case station::PortPhase::Unavailable:
        // When phase_changed is false, `before` is present, so the dereference is guarded. A new
        // reason is printed again while the port stays unavailable, but a repeat of the same
        // reason is not.
        if (phase_changed || before->unavailable_reason != status.unavailable_reason) {
          Say(prefix + "unavailable: " + status.unavailable_reason + "; trying again");
        }
        break;
      case station::PortPhase::WaitingForProduct:
        if (phase_changed) {
          // "removed" is printed only when the port came from AwaitingRemoval; a first status in
          // this phase prints only the waiting line.
          if (before && before->phase == station::PortPhase::AwaitingRemoval) Say(prefix + "removed");
          Say(prefix + "waiting for a product");
        }
        break;
      case station::PortPhase::Programming:
        // One line per entry reached, not per progress update.
        if (phase_changed || before->entry != status.entry) {
          Say(prefix + "programming entry " + std::to_string(status.entry + 1) + "/" +
              std::to_string(status.file_count) + " \"" + status.description + "\"");
        }
        break;
      case station::PortPhase::AwaitingRemoval:
        if (phase_changed) Say(prefix + "take the product out");
        break;
      // Nothing is printed on stop; PrintSummary follows in RunStation.
      case station::PortPhase::Stopped:
        break;
    }
    // Stored after all comparisons, so the next call compares against this status.
    seen_[port] = status;
  }

 private:
  // A stdout whose reader left (`| head`) ends the station as a stop does:
  // its lines are lost, its records are not. Port names and descriptions are
  // escaped: one could forge a "PASS" line.
  static void Say(const std::string& line) {
    // A negative fprintf result or a failed fflush counts as a failed write. Only EPIPE sets the
    // flag; after any other error the station goes on and the line is lost.
    if (std::fprintf(stdout, "%s\n", PrintableText(line).c_str()) < 0 || std::fflush(stdout) != 0) {
      if (errno == EPIPE) g_stdout_gone.store(true);
    }
  }

  // The pointer this refers to must outlive the observer; in RunStation both are locals of the
  // same scope.
  const station::Station*& station_;
  // Indexed by port number; an entry stays empty until that port first reports.
  std::vector<std::optional<station::PortStatus>> seen_;
};

// Prints the table after the station has stopped. The name column is as wide as the longest
// escaped port name, and at least 5 so "port" and "total" fit.
void PrintSummary(const station::Station& station) {
  std::size_t width = 5;
  for (std::size_t i = 0; i < station.port_count(); ++i) {
    width = std::max(width, PrintableText(station.status(i).port).size());
  }
  const int w = static_cast<int>(width);
  // The products column is kept separately from good and bad; the total row leaves it out.
  std::printf("%-*s  %8s  %8s  %8s\n", w, "port", "good", "bad", "products");
  for (std::size_t i = 0; i < station.port_count(); ++i) {
    const station::PortStatus& status = station.status(i);
    std::printf("%-*s  %8llu  %8llu  %8llu\n", w, PrintableText(status.port).c_str(),
                static_cast<unsigned long long>(status.counters.good),
                static_cast<unsigned long long>(status.counters.bad),
                static_cast<unsigned long long>(status.products));
  }
  const station::Counters totals = station.totals();
  std::printf("%-*s  %8llu  %8llu\n", w, "total", static_cast<unsigned long long>(totals.good),
              static_cast<unsigned long long>(totals.bad));
  for (std::size_t i = 0; i < station.port_count(); ++i) {
    const station::PortStatus& status = station.status(i);
    // Only ports that skipped at least one entry get a line, and the noun follows the count.
    if (status.skipped_total == 0) continue;
    std::printf("%s: %llu %s skipped as unchanged\n", PrintableText(status.port).c_str(),
                static_cast<unsigned long long>(status.skipped_total), status.skipped_total == 1 ? "entry" : "entries");
  }
  std::fflush(stdout);
}

// Keeps the error's message and changes only its kind to Log, which the help text ties to exit
// status 7.
Error LogError(Error error) {
  error.kind = ErrorKind::Log;
  return error;
}

// Validates in order: baud, wait, ports, serial fields, package, serial setup, log. Each failure
// returns before any port is programmed. Then it prints the header, builds and runs the station
// until a stop, a closed stdout or a log failure, and prints the summary.
Status RunStation(const StationOptions& options) {
  if (!IsSupportedRate(options.baud)) {
    return Error{ErrorKind::Usage, "--baud \"" + options.baud + "\" is not a supported rate; the rates are " +
                                       SupportedRatesText()};
  }
  // The seconds are kept as a number for the probe limit; the help text bounds them above 0 and at
  // most 86400.
  const std::optional<double> wait_seconds = WaitSeconds(options.wait);
  if (!wait_seconds) {
    return Error{ErrorKind::Usage, "--wait \"" + options.wait + "\": give seconds above 0 and at most 86400 (one day)"};
  }
  const serial::ResolvedPorts resolved = serial::ResolvePorts(options.ports, serial::LookupFor(options.ports));
  for (const Expected<std::string>& port : resolved.names) {
    // The ports are fixed for the session: each must name a port. One that
    // cannot be opened yet is tried again while the station runs.
    if (!port) return port.error();
  }
  // A non-empty text from SameDevice becomes a usage error.
  if (const std::string same = SameDevice(options.ports, resolved); !same.empty()) {
    return Error{ErrorKind::Usage, same};
  }

  Expected<std::vector<serials::SerialField>> fields = ReadSerialFields(options.serials);
  if (!fields) return fields.error();
  // Read once: what is programmed all day is what was hashed.
  FirmwarePackage package;
  // The package is loaded into `package` here and this copy is what the station programs. admitted
  // carries the SHA-256 and signer that go into the log.
  const Expected<trust::AdmittedPackage> admitted = LoadAdmittedPackage(options.package_path, options.admission, package);
  if (!admitted) return admitted.error();
  // A count of zero, or below, leaves nothing to program.
  if (package.file_count <= 0) {
    return Error{ErrorKind::Package, "the package holds no image to program", options.package_path};
  }

  // The serial fields are moved in here and not used afterwards.
  Expected<SerialSetup> serial_setup = OpenSerialSetup(options.serials, std::move(*fields), package);
  if (!serial_setup) return serial_setup.error();
  // The log before anything starts: without it no product may be programmed.
  const runlog::RecordTargets targets{.log_path = options.log_path,
                                      .store = serial_setup->store.get(),
                                      .operator_name = options.serials.operator_name};
  std::unique_ptr<runlog::LogSession> log;
  std::optional<station::StationLog> station_log;
  // When targets is empty, no session is opened and the station runs without a StationLog.
  if (!targets.empty()) {
    Expected<std::unique_ptr<runlog::LogSession>> opened = runlog::LogSession::Open(targets, kVersionText);
    if (!opened) return LogError(opened.error());
    // log owns the session and station_log holds a raw pointer to it; log is declared before
    // station, so it is destroyed after it.
    log = std::move(*opened);
    station_log = station::StationLog{
        .session = log.get(), .package_path = options.package_path, .package_sha256 = admitted->sha256,
        .package_signer = admitted->signer};
  }

  std::vector<station::StationPort> ports;
  std::string port_list;
  for (std::size_t i = 0; i < options.ports.size(); ++i) {
    // Each port keeps the name as given, the resolved name and a slot name made from both. The
    // resolved name was checked above, so dereferencing it is valid.
    ports.push_back({options.ports[i], *resolved.names[i], serial::SlotName(options.ports[i], *resolved.names[i])});
    // The given names are joined with ", " for the header line.
    port_list += (port_list.empty() ? "" : ", ") + options.ports[i];
  }
  std::printf("package %s: %d entries, SHA-256 %s\n", PrintableText(options.package_path).c_str(), package.file_count,
              admitted->sha256.c_str());
  std::printf("ports: %s\n", PrintableText(port_list).c_str());
  if (!options.log_path.empty()) std::printf("log: %s\n", PrintableText(options.log_path).c_str());
  if (!options.serials.store.empty()) std::printf("store: %s\n", PrintableText(options.serials.store).c_str());
  std::fflush(stdout);

  station::StationSettings settings;
  settings.baud = options.baud;
  settings.skip_unchanged = options.skip_unchanged;
  // Seconds become whole milliseconds: the default of 10 gives 10000 ms, and 2.5 gives 2500 ms.
  settings.later_entry_probe_limit = milliseconds(std::llround(*wait_seconds * 1000));
  run::SteadyClock clock;
  // Stays null until the station is built, and StationLines reads it through its reference.
  const station::Station* shown = nullptr;
  StationLines lines(shown);
  // One store connection for every port: the station turns them all on one thread.
  serials::StationSerials stage;
  station::StationIo io;
  // Serial numbers are staged only when a store was opened and at least one field is set;
  // otherwise io.stage stays unset.
  if (serial_setup->store && !serial_setup->fields.empty()) {
    for (const station::StationPort& port : ports) {
      // Each port gets its own holder, made from its given name. A failure here ends the command
      // before the station is built.
      Expected<store::Holder> holder = store::ThisProcessHolder(port.given);
      if (!holder) return holder.error();
      stage.AddPort(std::make_unique<serials::ProductSerials>(*serial_setup->store, package, serial_setup->fields,
                                                              std::move(*holder)));
    }
    io.stage = &stage;
  }
  // clock, lines, stage and the log session are declared before station, so they are destroyed
  // after it.
  station::Station station(package, std::move(ports), settings, clock, lines, station_log, std::move(io));
  shown = &station;
  // A stop that arrived during setup skips Start and the loop; Stop and the summary still run.
  if (!StopRequested().load()) station.Start();
  while (!StopRequested().load() && !g_stdout_gone.load() && !station.log_failure()) station.Turn(kTurnLimit);
  station.Stop();
  PrintSummary(station);
  // Explains on stderr only a stop caused by stdout closing, not one caused by a signal.
  if (g_stdout_gone.load() && !StopRequested().load()) {
    std::fprintf(stderr, "pkgflash: stdout was closed (its reader went away): the station stopped%s\n",
                 log ? "; the log holds every product's record" : "");
  }
  // A log failure sets the exit status, after the summary has been printed.
  if (station.log_failure()) return LogError(*station.log_failure());
  return {};
}

}  // namespace

void AddStationCommand(CLI::App& app, CommandAction& run) {
  // Shared between the option bindings and the stored action, so parsed values live until `run` is
  // called.
  auto options = std::make_shared<StationOptions>();
  CLI::App* command = app.add_subcommand(
      "station",
      "Station mode, for a rack where products are put in and taken out all day: on each port, for ever, "
      "wait until the first entry's controller answers, program the package, print PASS or FAIL with the "
      "counters, then wait until that controller has been silent for 2 s (the product was taken out) "
      "before waiting for the next; a product that failed is not programmed again until then. SIGINT, "
      "SIGTERM or SIGHUP ends it with a summary of the counters. Exit status: 0, 2 usage error, 3 the package "
      "cannot be loaded, 7 the run log cannot be opened or written.");
  command->add_option("PACKAGE", options->package_path, "the .pkg file to program (read once)")
      ->required()
      ->type_name("FILE");
  // Each --port takes one value and TakeAll keeps every repetition in order, and that order gives
  // each port its index.
  command
      ->add_option("--port", options->ports,
                   "serial port, as for pkgflash program; repeat it for each port of the rack")
      ->required()
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("PORT");
  command->add_option("--baud", options->baud, "line rate in baud: " + SupportedRatesText())
      ->capture_default_str()
      ->type_name("RATE");
  command
      ->add_option("--wait", options->wait,
                   "for the entries after the first: give up probing for a controller after SECONDS (above 0, "
                   "at most 86400); the product then fails")
      ->capture_default_str()
      ->type_name("SECONDS");
  AddAdmissionOptions(*command, options->admission);
  AddSkipUnchangedFlag(*command, options->skip_unchanged);
  command->add_option("--log", options->log_path,
                      "append a record of every entry and product to FILE (JSON Lines, see docs/run-log.md); "
                      "a log that cannot be opened or written stops the station")
      ->type_name("FILE");
  AddSerialOptions(*command, options->serials);
  // The callback runs at parse time and only stores the action; RunStation runs later, when the
  // caller invokes `run`.
  command->callback([options, &run] { run = [options] { return RunStation(*options); }; });
}

}  // namespace pkgflash::cli
