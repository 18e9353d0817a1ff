#include "cli/command_line.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/report_error.h"
#include "cli/stop_signals.h"
#include "version/version_text.h"

namespace pkgflash::cli {
namespace {

// The exit statuses of every command, in one place; the README's table and
// the man page's EXIT STATUS list the same.
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

int ExitStatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::TimedOut:
      return 1;
    case ErrorKind::System:
      return 1;
    case ErrorKind::CheckFailed:
      return 1;
    case ErrorKind::Usage:
      return kExitUsage;
    case ErrorKind::Package:
      return 3;
    case ErrorKind::Port:
      return 4;
    case ErrorKind::Refused:
      return 5;
    case ErrorKind::PortLost:
      return 6;
    case ErrorKind::Log:
      return 7;
    case ErrorKind::Untrusted:
      return 8;
    case ErrorKind::Interrupted:
      return kExitInterrupted;
  }
  return 1;
}

int Finish(const Status& status, const std::string& command) {
  if (status) return 0;
  ReportError(status.error(), command);
  return ExitStatusOf(status.error().kind);
}

}  // namespace

int RunCommandLine(std::vector<std::string> arguments) {
  // Named here, so that the help says "pkgflash" however the program was started.
  CLI::App app{"pkgflash: programs firmware packages into the controllers of a product "
               "through their serial bootloader",
               "pkgflash"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("pkgflash ") + pkgflash::kVersionText,
                       "print the version and exit");
  // Options are spelled --name everywhere; a value such as a path that starts
  // with '/' is a value, also on Windows.
  app.allow_windows_style_options(false);
  CommandAction run;
  AddInfoCommand(app, run);
  AddCreateCommand(app, run);
  AddProgramCommand(app, run);
  AddStationCommand(app, run);
  AddSimulateCommand(app, run);
  AddPortsCommand(app, run);
  AddReportCommand(app, run);
  AddKeyCommand(app, run);
  AddSignCommand(app, run);
  AddVerifyCommand(app, run);
  AddSerialsCommand(app, run);
  AddDoctorCommand(app, run);
  // CLI11 would take an unknown word for a stray argument; say what it is.
  if (arguments.size() > 1 && !arguments[1].empty() && arguments[1][0] != '-') {
    std::string names;
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({})) {
      known = known || command->get_name() == arguments[1];
      names += (names.empty() ? "" : ", ") + command->get_name();
    }
    if (!known) {
      return Finish(Error{ErrorKind::Usage, "unknown command " + arguments[1] + "; the commands are " + names +
                                                " (pkgflash --help)"},
                    {});
    }
  }
  try {
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints its own message and the pointer to --help.
    app.exit(e);
    return kExitUsage;
  }
  if (!run) return kExitUsage;
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  const std::string command = chosen.empty() ? std::string() : chosen.front()->get_name();
  // These end cleanly when asked to stop: records written, temporary files
  // removed, a summary. The others end as a signal ends any program.
  if (command == "program" || command == "station" || command == "create" || command == "sign") {
    if (!WatchStopSignals()) {
      return Finish(Error{ErrorKind::System, "cannot install the SIGINT/SIGTERM/SIGHUP handlers"}, command);
    }
  } else {
    ReleaseStopSignals();
  }
  try {
    return Finish(run(), command);
  } catch (const std::exception& e) {
    return Finish(Error{ErrorKind::System, e.what()}, command);
  }
}

}  // namespace pkgflash::cli
