#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/process_setup.h"
#include "version/version_text.h"

int main(int argc, char** argv) {
  using namespace pkgflash::cli;
  PrepareProcess();
  CLI::App app{"pkgflash: programs firmware packages into the controllers of a product "
               "through their serial bootloader"};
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
  AddSimulateCommand(app, run);
  AddPortsCommand(app, run);
  std::vector<std::string> arguments = Utf8Arguments(argc, argv);
  // CLI11 would take an unknown word for a stray argument; say what it is.
  if (arguments.size() > 1 && !arguments[1].empty() && arguments[1][0] != '-') {
    std::string names;
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({})) {
      known = known || command->get_name() == arguments[1];
      names += (names.empty() ? "" : ", ") + command->get_name();
    }
    if (!known) {
      std::fprintf(stderr, "pkgflash: unknown command %s; the commands are %s (pkgflash --help)\n",
                   arguments[1].c_str(), names.c_str());
      return kExitUsage;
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
