#include "cli/commands.h"

namespace pkgflash::cli {

void AddSimulateCommand(CLI::App& /*app*/, CommandAction& /*run*/) {}

}  // namespace pkgflash::cli
