#include <cstdio>
#include <exception>

#include "cli/commands.h"

int main(int argc, char** argv) {
  using namespace pkgflash::cli;
  CLI::App app{"pkgflash: programs firmware packages into the controllers of a product "
               "through their serial bootloader"};
  app.require_subcommand(1);
  CommandAction run;
  AddInfoCommand(app, run);
  AddCreateCommand(app, run);
  AddProgramCommand(app, run);
  AddSimulateCommand(app, run);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  if (!run) return kExitUsage;
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pkgflash: %s\n", e.what());
    return kExitUsage;
  }
}
