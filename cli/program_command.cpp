// `pkgflash program`: the window's programming run on the command line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/open_failure_hint.h"
#include "cli/port_board.h"
#include "cli/port_names.h"
#include "cli/run_options.h"
#include "cli/serial_options.h"
#include "cli/progress_printer.h"
#include "cli/progress_texts.h"
#include "cli/report_error.h"
#include "cli/stop_signals.h"
#include "cli/trusted_keys.h"
#include "package/package_loader.h"
#include "package/printable_text.h"
#include "run/clock.h"
#include "run/programming_session.h"
#include "run/run_tally.h"
#include "runlog/log_session.h"
#include "runlog/package_digest.h"
#include "runlog/run_recorder.h"
#include "serials/product_serials.h"
#include "store/serial_store.h"
#include "serial/port_list.h"
#include "serial/serial_link.h"
#include "version/version_text.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pkgflash::cli {
namespace {

struct ProgramOptions {
  std::string package_path;
  std::vector<std::string> ports;
  std::string baud = "38400";
  std::optional<std::string> wait;  // none: probe until interrupted
  std::string log;   // empty: no run log
  AdmissionOptions admission;
  bool skip_unchanged = false;
  SerialOptions serials;
};

Error UsageError(const std::string& message) { return Error{ErrorKind::Usage, message}; }

// The system's reason and what to do about it.
Error OpenFailed(const serial::OpenResult& opened) {
  Error error = serial::OpenError(opened);
  const std::string group =
      opened.failure == serial::OpenFailure::PermissionDenied ? DeviceGroup(opened.path) : std::string();
  const std::vector<serial::PortInfo> ports =
      opened.failure == serial::OpenFailure::NoSuchDevice ? serial::ListPorts() : std::vector<serial::PortInfo>();
  error.hint = OpenFailureHint(opened, group, ports);
  return error;
}

bool StderrIsTerminal() {
#ifdef _WIN32
  // The Windows console would need its escape sequences switched on first;
  // plain lines serve there.
  return false;
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

// How a run ended; the window's text for it is on stderr already.
Status OutcomeOf(run::RunEnd end) {
  switch (end) {
    case run::RunEnd::Completed:
      return {};
    case run::RunEnd::TimedOut:
      return Error{ErrorKind::TimedOut, ""};
    case run::RunEnd::Cancelled:
      return Error{ErrorKind::Interrupted, ""};
    case run::RunEnd::OpenFailed:
      return Error{ErrorKind::Port, ""};
    case run::RunEnd::EmptyPackage:
      return Error{ErrorKind::Package, ""};
    case run::RunEnd::Refused:
    case run::RunEnd::CheckFailed:
      return Error{ErrorKind::Refused, ""};
    case run::RunEnd::PortLost:
      return Error{ErrorKind::PortLost, ""};
    case run::RunEnd::LogFailed:
      return Error{ErrorKind::Log, ""};
    case run::RunEnd::None:
      break;
  }
  return Error{ErrorKind::System, "the run ended without an outcome"};
}

// The port went away mid-run: the product holds a part of the package.
Error PortLost(const std::string& port, const std::string& reason) {
  Error error{ErrorKind::PortLost, "port " + port + " lost: " + reason};
  error.hint = "check the cable, the adapter and the product's power, then program the product again";
  return error;
}

// A record that could not be written: the run was ended, and the product
// counts as not programmed.
Error LogFailure(const Error& failure) {
  Error error = failure;
  error.kind = ErrorKind::Log;
  error.message += "; the run was ended, the product is not recorded as programmed";
  return error;
}

// One product on one port: its own session (run state, link, decoder,
// buffers and timers), its tally and its record.
struct Product {
  Product(const FirmwarePackage& package, const run::Clock& clock, std::string given_name)
      : given(std::move(given_name)), session(package, std::make_unique<serial::SerialLink>(), clock), tally(clock) {
    // No window to keep in step with: probe at once, send each block as soon as it may go.
    session.SetPace(run::RunPace::AtOnce());
  }
  std::string given;
  run::ProgrammingSession session;
  run::RunTally tally;
  std::unique_ptr<ProgressPrinter> lines;
  std::unique_ptr<runlog::RunRecorder> recorder;  // with --log or --store
  std::unique_ptr<serials::ProductSerials> serials;  // with --serial
};

void PrintSummary(const std::vector<std::unique_ptr<Product>>& products) {
  std::size_t width = 4;
  for (const auto& product : products) width = std::max(width, PrintableText(product->given).size());
  std::printf("%-*s  %-12s  %8s  %8s\n", static_cast<int>(width), "port", "result", "time", "bytes");
  for (const auto& product : products) {
    const run::ProductTally& tally = product->tally.product();
    const double seconds = std::chrono::duration<double>(tally.duration).count();
    const bool unrecorded = product->recorder && product->recorder->failure();
    const runlog::Result result = unrecorded ? runlog::Result::kLogError : runlog::ResultOf(tally.result);
    std::printf("%-*s  %-12s  %7.2fs  %8llu\n", static_cast<int>(width), PrintableText(product->given).c_str(),
                std::string(runlog::ResultText(result)).c_str(), seconds,
                static_cast<unsigned long long>(tally.bytes));
  }
  for (const auto& product : products) {
    std::vector<std::int32_t> skipped;
    for (const run::EntryTally& entry : product->tally.product().entries) {
      if (entry.skipped) skipped.push_back(entry.entry);
    }
    if (skipped.empty()) continue;
    std::printf("%s: %s\n", PrintableText(product->given).c_str(), SkippedEntriesText(skipped).c_str());
  }
  for (const auto& product : products) {
    const std::size_t unconfirmed = product->tally.product().unconfirmed_entries();
    if (unconfirmed == 0) continue;
    std::printf("%s: %zu %s programmed with the last block unconfirmed (acknowledged after a resend)\n",
                product->given.c_str(), unconfirmed, unconfirmed == 1 ? "entry" : "entries");
  }
  std::fflush(stdout);
}

// Exit status: 0 when every product was programmed, 130 when interrupted,
// 7 when a record could not be written, else the status of the first port,
// in command-line order, that was not.
Status SeveralOutcome(const std::vector<std::unique_ptr<Product>>& products) {
  if (StopRequested().load()) return Error{ErrorKind::Interrupted, ""};
  for (const auto& product : products) {
    if (product->recorder && product->recorder->failure()) return Error{ErrorKind::Log, ""};
  }
  for (const auto& product : products) {
    const run::RunEnd end = product->session.controller().last_end();
    if (end != run::RunEnd::Completed) return OutcomeOf(end);
  }
  return {};
}

// How one product's run ended, for one product alone: its error is the
// command's. `ran`: the run started (and was driven to its end).
Status SingleOutcome(const Product& product, bool ran) {
  const run::RunController& controller = product.session.controller();
  const run::RunEnd end = controller.last_end();
  if (product.recorder && product.recorder->failure()) {
    // Stopped while its log could not be written (a stalled log pipe): the
    // stop ends it, and the lost record is said.
    if (!ran || !StopRequested().load()) {
      return LogFailure(*product.recorder->failure());
    }
    ReportError(LogFailure(*product.recorder->failure()), "");
    return Error{ErrorKind::Interrupted, ""};
  }
  if (end == run::RunEnd::OpenFailed) return OpenFailed(controller.last_open());
  if (end == run::RunEnd::PortLost) return PortLost(controller.port_name(), controller.port_loss_reason());
  return OutcomeOf(end);
}

// Programs one product per port, all at once. One port alone prints its run
// on stdout and stderr unprefixed and its error is the command's; several
// prefix each port's lines (or share a live board), and end with a summary.
Status RunProducts(const FirmwarePackage& package, const ProgramOptions& options,
                   const std::vector<Expected<std::string>>& ports, const run::RunLoopOptions& loop,
                   runlog::LogSession* log, const runlog::LoggedPackage* logged_package,
                   const cli::SerialSetup& serial_setup) {
  run::SteadyClock clock;
  const bool several = ports.size() > 1;
  const bool live = StderrIsTerminal();
  PortBoard board(stderr, clock);
  std::vector<std::unique_ptr<Product>> products;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    auto product = std::make_unique<Product>(package, clock, options.ports[i]);
    if (log) {
      product->recorder = log->RecorderFor(product->given, ports[i] ? *ports[i] : product->given,
                                          *logged_package, clock);
      product->session.SetRecord(product->recorder.get());
    }
    product->session.SetSkipUnchanged(options.skip_unchanged);
    product->session.AddObserver(product->tally);
    if (!several) {
      product->lines = std::make_unique<ProgressPrinter>(stdout, stderr, live, clock);
      product->session.AddObserver(*product->lines);
    } else if (live) {
      product->session.AddObserver(board.AddPort(product->given));
    } else {
      product->lines = std::make_unique<ProgressPrinter>(stderr, stderr, false, clock, product->given + ": ");
      product->session.AddObserver(*product->lines);
    }
    products.push_back(std::move(product));
  }
  if (StopRequested().load()) return Error{ErrorKind::Interrupted, ""};

  // Every product's serials reserved, and committed, before anything is
  // sent to any: a store that cannot give them stops the whole run here.
  std::vector<run::ProductImages> images(products.size());
  if (serial_setup.store && !serial_setup.fields.empty()) {
    for (std::size_t i = 0; i < products.size(); ++i) {
      Product& product = *products[i];
      Expected<store::Holder> holder = store::ThisProcessHolder(product.given);
      if (!holder) return holder.error();
      product.serials = std::make_unique<serials::ProductSerials>(*serial_setup.store, package, serial_setup.fields,
                                                                  std::move(*holder));
      Expected<run::ProductImages> staged = product.serials->Reserve();
      if (!staged) {
        // Those reserved already go back: nothing was sent.
        for (std::size_t j = 0; j < i; ++j) products[j]->serials->OnRunEvent(run::RunEnded{});
        Error error = staged.error();
        if (error.kind != ErrorKind::Usage) error.kind = ErrorKind::Log;
        error.message = (several ? product.given + ": " : std::string()) + error.message + "; nothing was sent";
        return error;
      }
      images[i] = std::move(*staged);
      // After the record: a programmed product's serials are used by then.
      product.session.AddObserver(*product.serials);
    }
  }

  std::vector<run::ProgrammingSession*> sessions;
  std::vector<std::function<void()>> each_turn;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Product& product = *products[i];
    const std::string prefix = product.given + ": ";
    if (!ports[i]) {
      // A name that leads to no port: reported as a failed open of it.
      ReportError(ports[i].error(), "", prefix);
      product.session.Start(product.given, options.baud, std::move(images[i]));
    } else {
      product.session.Start(*ports[i], options.baud, std::move(images[i]));
    }
    if (!product.session.active()) {
      if (!several) return SingleOutcome(product, false);
      if (product.session.controller().last_end() == run::RunEnd::OpenFailed && ports[i]) {
        ReportError(OpenFailed(product.session.controller().last_open()), "", prefix);
      }
      continue;
    }
    sessions.push_back(&product.session);
    // Each turn: the wait for a bootloader is counted in the port's lines or
    // on the board.
    if (product.lines) {
      each_turn.push_back([&product] { product.lines->Tick(); });
    } else {
      each_turn.push_back([&board] { board.Tick(); });
    }
  }
  run::DriveSessions(sessions, clock, StopRequested(), loop, each_turn);
  if (!several) {
    products.front()->lines->Finish();
    return SingleOutcome(*products.front(), true);
  }
  if (live) board.Finish();
  for (const auto& product : products) {
    const run::RunController& controller = product->session.controller();
    if (controller.last_end() == run::RunEnd::PortLost) {
      ReportError(PortLost(controller.port_name(), controller.port_loss_reason()), "", product->given + ": ");
    }
    if (product->recorder && product->recorder->failure()) {
      ReportError(LogFailure(*product->recorder->failure()), "", product->given + ": ");
    }
  }
  PrintSummary(products);
  return SeveralOutcome(products);
}

Status RunProgram(const ProgramOptions& options) {
  if (!IsSupportedRate(options.baud)) {
    return UsageError("--baud \"" + options.baud + "\" is not a supported rate; the rates are " +
                      SupportedRatesText());
  }
  std::optional<double> wait_seconds;
  // Given, even empty, it must be a number of seconds: "" is no "for ever".
  if (options.wait) {
    wait_seconds = WaitSeconds(*options.wait);
    if (!wait_seconds) {
      return UsageError("--wait \"" + *options.wait + "\": give seconds above 0 and at most 86400 (one day)");
    }
  }
  serial::ResolvedPorts resolved = serial::ResolvePorts(options.ports, serial::LookupFor(options.ports));
  for (const Expected<std::string>& port : resolved.names) {
    if (port) continue;
    // A bad name, or one product alone, ends here; among several, a name
    // that leads to no port is reported at its open and the others still run.
    if (port.error().kind == ErrorKind::Usage || options.ports.size() == 1) return port.error();
  }
  if (const std::string same = SameDevice(options.ports, resolved); !same.empty()) return UsageError(same);
  std::vector<Expected<std::string>> ports = std::move(resolved.names);

  FirmwarePackage package;
  std::unique_ptr<runlog::LogSession> log;
  std::optional<runlog::LoggedPackage> logged_package;
  // One read: what is verified and logged is the very bytes programmed. The
  // package is admitted and the log open before any port is touched.
  Expected<std::vector<serials::SerialField>> fields = ReadSerialFields(options.serials);
  if (!fields) return fields.error();
  const Expected<trust::AdmittedPackage> admitted = LoadAdmittedPackage(options.package_path, options.admission, package);
  if (!admitted) return admitted.error();
  Expected<SerialSetup> serial_setup = OpenSerialSetup(options.serials, std::move(*fields), package);
  if (!serial_setup) return serial_setup.error();
  const runlog::RecordTargets targets{
      .log_path = options.log, .store = serial_setup->store.get(), .operator_name = options.serials.operator_name};
  if (!targets.empty()) {
    auto opened = runlog::LogSession::Open(targets, kVersionText);
    if (!opened) return opened.error();
    log = std::move(*opened);
    logged_package.emplace(package, options.package_path, admitted->sha256);
    logged_package->signer = admitted->signer;
  }
  run::RunLoopOptions loop;
  if (wait_seconds) loop.probe_limit = std::chrono::milliseconds(std::llround(*wait_seconds * 1000));
  return RunProducts(package, options, ports, loop, log.get(), logged_package ? &*logged_package : nullptr,
                     *serial_setup);
}

}  // namespace

void AddProgramCommand(CLI::App& app, CommandAction& run) {
  auto options = std::make_shared<ProgramOptions>();
  CLI::App* program = app.add_subcommand(
      "program",
      "Program every image of a firmware package into the controllers of a product, through "
      "their serial bootloader. Exit status: 0 programmed, 1 time-out, 2 usage error, 3 the "
      "package cannot be loaded or holds no image, 4 the port cannot be opened, 5 a controller "
      "refused a block or its image check failed, 6 the port was lost during the run (hung up, "
      "unplugged, I/O error), 7 the run log cannot be opened or written, 8 the package is not signed by a trusted key or is not the one "
      "pinned by --package-sha256, 130 interrupted "
      "(SIGINT, SIGTERM, SIGHUP).");
  program->add_option("PACKAGE", options->package_path, "the .pkg file to program")->required()->type_name("FILE");
  program
      ->add_option("--port", options->ports,
                   "serial port: a path, COMn, a name in /dev or /dev/serial/by-id, or "
                   "usb:VID:PID[:SERIAL] (see pkgflash ports). Repeat it to program several "
                   "products at once, one per port: then each port's lines are prefixed with its "
                   "name (one live line per port on a terminal), a summary table (port, result, "
                   "time, bytes) follows on stdout, and the exit status is that of the first port, "
                   "in the order given, that was not programmed")
      ->required()
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->type_name("PORT");
  program->add_option("--baud", options->baud, "line rate in baud: " + SupportedRatesText())
      ->capture_default_str()
      ->type_name("RATE");
  program->add_option("--wait", options->wait,
                      "give up probing for a controller after SECONDS (above 0, at most 86400) and "
                      "end as a time-out (default: probe until interrupted); for each port apart")
      ->type_name("SECONDS");
  AddAdmissionOptions(*program, options->admission);
  AddSkipUnchangedFlag(*program, options->skip_unchanged);
  program->add_option("--log", options->log,
                      "append a record of each entry and each product to FILE (JSON Lines, each line "
                      "flushed to disk before the run goes on; see docs/run-log.md). A log that cannot "
                      "be opened stops the run before any port is touched, one that cannot be written "
                      "ends that port's run: exit status 7")
      ->type_name("FILE");
  AddSerialOptions(*program, options->serials);
  program->callback([options, &run] { run = [options] { return RunProgram(*options); }; });
}

}  // namespace pkgflash::cli
