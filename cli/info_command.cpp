#include "cli/commands.h"

namespace pkgflash::cli {

void AddInfoCommand(CLI::App& /*app*/, CommandAction& /*run*/) {}

}  // namespace pkgflash::cli
