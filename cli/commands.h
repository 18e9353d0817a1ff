#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "error/error.h"

namespace pkgflash::cli {

// Each subcommand adds itself to the application and sets `run` to the action
// that its callback performs. The action returns how the command ended; main
// alone prints a failure and turns its kind into the exit status.
using CommandAction = std::function<Status()>;

void AddInfoCommand(CLI::App& app, CommandAction& run);
void AddCreateCommand(CLI::App& app, CommandAction& run);
void AddProgramCommand(CLI::App& app, CommandAction& run);
void AddStationCommand(CLI::App& app, CommandAction& run);
void AddSimulateCommand(CLI::App& app, CommandAction& run);
void AddPortsCommand(CLI::App& app, CommandAction& run);
void AddReportCommand(CLI::App& app, CommandAction& run);
void AddKeyCommand(CLI::App& app, CommandAction& run);
void AddSignCommand(CLI::App& app, CommandAction& run);
void AddVerifyCommand(CLI::App& app, CommandAction& run);
void AddSerialsCommand(CLI::App& app, CommandAction& run);
void AddDoctorCommand(CLI::App& app, CommandAction& run);

}  // namespace pkgflash::cli
