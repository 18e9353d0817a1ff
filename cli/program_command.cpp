// `pkgflash program`: the window's programming run on the command line.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/progress_printer.h"
#include "package/package_loader.h"
#include "protocol/programming_link.h"
#include "run/clock.h"
#include "run/deadline_timer.h"
#include "run/programming_run.h"
#include "run/run_loop.h"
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
  double wait_seconds = 0;  // 0: probe until interrupted
};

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
  FirmwarePackage package;
  const LoadResult loaded = LoadPackage(options.package_path, package);
  if (loaded != LoadResult::Loaded) {
    const std::string message{LoadFailureMessage(loaded)};
    std::fprintf(stderr, "%s\n", message.c_str());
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
  controller.ButtonBootCancelClick(options.port, options.baud);
  if (!controller.state().run_active) {
    if (controller.last_end() == run::RunEnd::OpenFailed && !controller.last_open_reason().empty()) {
      std::fprintf(stderr, "pkgflash: %s\n", controller.last_open_reason().c_str());
    }
    return ExitStatusFor(controller.last_end());
  }

  run::RunLoopOptions loop;
  if (options.wait_seconds > 0) {
    loop.probe_limit = std::chrono::milliseconds(std::llround(options.wait_seconds * 1000));
  }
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
  program->add_option("--port", options->port, "serial port: COMn, a name in /dev, or a path")->required();
  program->add_option("--baud", options->baud, "line rate in baud")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  program
      ->add_option("--wait", options->wait_seconds,
                   "give up probing for a controller after SECONDS and end as a time-out "
                   "(default: probe until interrupted)")
      ->check(CLI::PositiveNumber);
  program->callback([options, &run] { run = [options] { return RunProgram(*options); }; });
}

}  // namespace pkgflash::cli
