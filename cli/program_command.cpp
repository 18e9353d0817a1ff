#include "cli/commands.h"

namespace pkgflash::cli {

void AddProgramCommand(CLI::App& /*app*/, CommandAction& /*run*/) {}

}  // namespace pkgflash::cli
