// `pkgflash program`: the window's programming run on the command line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/load_failure.h"
#include "cli/open_failure_hint.h"
#include "cli/progress_printer.h"
#include "package/package_loader.h"
#include "protocol/programming_link.h"
#include "run/clock.h"
#include "run/deadline_timer.h"
#include "run/programming_run.h"
#include "run/run_loop.h"
#include "serial/port_list.h"
#include "serial/serial_link.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pkgflash::cli {
namespace {

struct ProgramOptions {
  std::string package_path;
  std::string port;
  std::string baud = "38400";
  std::string wait;  // empty: probe until interrupted
};

constexpr double kLongestWaitSeconds = 24 * 60 * 60;

std::string SupportedRatesText() {
  std::string text;
  for (const long rate : serial::kSupportedRates) text += (text.empty() ? "" : ", ") + std::to_string(rate);
  return text;
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "pkgflash program: %s\n", message.c_str());
  return kExitUsage;
}

// A whole decimal number among the supported rates; nothing is rounded.
bool IsSupportedRate(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long rate = std::stol(text);
  return std::find(std::begin(serial::kSupportedRates), std::end(serial::kSupportedRates), rate) !=
         std::end(serial::kSupportedRates);
}

// Seconds above 0 and at most a day; nothing for anything else.
std::optional<double> WaitSeconds(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !(seconds > 0) || seconds > kLongestWaitSeconds) {
    return std::nullopt;
  }
  return seconds;
}

// After the window's message: the system's reason and what to do about it.
void PrintOpenFailure(const serial::OpenResult& opened) {
  if (!opened.reason.empty()) std::fprintf(stderr, "pkgflash: %s\n", opened.reason.c_str());
  const std::string group =
      opened.failure == serial::OpenFailure::PermissionDenied ? DeviceGroup(opened.path) : std::string();
  const std::vector<serial::PortInfo> ports =
      opened.failure == serial::OpenFailure::NoSuchDevice ? serial::ListPorts() : std::vector<serial::PortInfo>();
  const std::string hint = OpenFailureHint(opened, group, ports);
  if (!hint.empty()) std::fprintf(stderr, "pkgflash: %s\n", hint.c_str());
}

// Set from the signal handler; the run loop looks at it between waits.
std::atomic<bool> g_cancel_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void RequestCancel(int /*signal*/) { g_cancel_requested.store(true); }

bool InstallCancelHandlers() {
  return std::signal(SIGINT, RequestCancel) != SIG_ERR && std::signal(SIGTERM, RequestCancel) != SIG_ERR;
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

int ExitStatusFor(run::RunEnd end) {
  switch (end) {
    case run::RunEnd::Completed:
      return kExitOk;
    case run::RunEnd::TimedOut:
      return kExitTimeout;
    case run::RunEnd::Cancelled:
      return kExitInterrupted;
    case run::RunEnd::OpenFailed:
      return kExitPort;
    case run::RunEnd::EmptyPackage:
      return kExitPackage;
    case run::RunEnd::Refused:
    case run::RunEnd::CheckFailed:
      return kExitRefused;
    case run::RunEnd::PortLost:
      return kExitPortLost;
    case run::RunEnd::None:
      break;
  }
  return kExitUsage;
}

int RunProgram(const ProgramOptions& options) {
  if (!IsSupportedRate(options.baud)) {
    return UsageError("--baud \"" + options.baud + "\" is not a supported rate; the rates are " +
                      SupportedRatesText());
  }
  std::optional<double> wait_seconds;
  if (!options.wait.empty()) {
    wait_seconds = WaitSeconds(options.wait);
    if (!wait_seconds) {
      return UsageError("--wait \"" + options.wait + "\": give seconds above 0 and at most 86400 (one day)");
    }
  }
  serial::PortLookup lookup;
  if (options.port.rfind("usb:", 0) == 0) lookup.ports = serial::ListPorts();
  const serial::ResolvedPort port = serial::ResolvePortName(options.port, lookup);
  if (!port.error.empty()) {
    if (port.usage_error) return UsageError(port.error);
    std::fprintf(stderr, "pkgflash: %s\n", port.error.c_str());
    return kExitPort;
  }

  FirmwarePackage package;
  LoadDetail detail;
  const LoadResult loaded = LoadPackage(options.package_path, package, nullptr, &detail);
  if (loaded != LoadResult::Loaded) {
    PrintLoadFailure(options.package_path, loaded, detail);
    return kExitPackage;
  }
  if (!InstallCancelHandlers()) {
    std::fprintf(stderr, "pkgflash: cannot install the SIGINT/SIGTERM handlers\n");
    return kExitUsage;
  }

  run::SteadyClock clock;
  run::DeadlineTimer timer_proto(clock);
  run::DeadlineTimer timer_boot(clock);
  timer_proto.SetInterval(10);
  protocol::ProgrammingLink link(std::make_unique<serial::SerialLink>());
  ProgressPrinter printer(stdout, stderr, StderrIsTerminal(), clock);
  run::RunController controller(package, link, printer, timer_proto, timer_boot);

  if (g_cancel_requested.load()) return kExitInterrupted;
  controller.ButtonBootCancelClick(port.name, options.baud);
  if (!controller.state().run_active) {
    if (controller.last_end() == run::RunEnd::OpenFailed) PrintOpenFailure(controller.last_open());
    return ExitStatusFor(controller.last_end());
  }

  run::RunLoopOptions loop;
  if (wait_seconds) loop.probe_limit = std::chrono::milliseconds(std::llround(*wait_seconds * 1000));
  const run::RunEnd end =
      run::DriveRun(controller, timer_proto, timer_boot, link.port(), clock, g_cancel_requested, loop);
  printer.Finish();
  if (end == run::RunEnd::PortLost) {
    std::fprintf(stderr, "pkgflash: port %s lost: %s\n", controller.port_name().c_str(),
                 controller.port_loss_reason().c_str());
  }
  return ExitStatusFor(end);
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
      "unplugged, I/O error), 130 interrupted (SIGINT/SIGTERM).");
  program->add_option("PACKAGE", options->package_path, "the .pkg file to program")->required();
  program
      ->add_option("--port", options->port,
                   "serial port: a path, COMn, a name in /dev or /dev/serial/by-id, or "
                   "usb:VID:PID[:SERIAL] (see pkgflash ports)")
      ->required();
  program->add_option("--baud", options->baud, "line rate in baud: " + SupportedRatesText())
      ->capture_default_str();
  program->add_option("--wait", options->wait,
                      "give up probing for a controller after SECONDS (above 0, at most 86400) and "
                      "end as a time-out (default: probe until interrupted)");
  program->callback([options, &run] { run = [options] { return RunProgram(*options); }; });
}

}  // namespace pkgflash::cli
