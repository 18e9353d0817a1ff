#include "cli/commands.h"

namespace pkgflash::cli {

void AddCreateCommand(CLI::App& /*app*/, CommandAction& /*run*/) {}

}  // namespace pkgflash::cli
