#include <cstdio>
#include <exception>

#include "cli/commands.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

int main(int argc, char** argv) {
  using namespace pkgflash::cli;
#ifdef _WIN32
  // The texts are UTF-8; a console left at its OEM code page would garble the
  // Russian ones. Without a console (output to a file or a pipe) the call
  // fails and the bytes pass through unchanged, which is what a reader wants.
  if (!SetConsoleOutputCP(CP_UTF8)) {
  }
#endif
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
