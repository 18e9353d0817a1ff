#pragma once

#include <functional>

#include <CLI/CLI.hpp>

namespace pkgflash::cli {

// Exit statuses of the command line.
enum ExitStatus : int {
  kExitOk = 0,
  kExitTimeout = 1,
  kExitUsage = 2,
  kExitPackage = 3,
  kExitPort = 4,
  kExitRefused = 5,   // a controller refused a block, or its image check failed
  kExitPortLost = 6,  // the port hung up or failed during the run
  kExitInterrupted = 130,
};

// Each subcommand adds itself to the application and sets `run` to the action
// that its callback performs; the action's result is the process's exit status.
using CommandAction = std::function<int()>;

void AddInfoCommand(CLI::App& app, CommandAction& run);
void AddCreateCommand(CLI::App& app, CommandAction& run);
void AddProgramCommand(CLI::App& app, CommandAction& run);
void AddSimulateCommand(CLI::App& app, CommandAction& run);
void AddPortsCommand(CLI::App& app, CommandAction& run);

}  // namespace pkgflash::cli
