#include "cli/command_line.h"
#include "cli/process_setup.h"
#include "cli/stop_signals.h"

int main(int argc, char** argv) {
  // Before anything else: a signal from here on waits for the command.
  pkgflash::cli::HoldStopSignals();
  pkgflash::cli::PrepareProcess();
  return pkgflash::cli::RunCommandLine(pkgflash::cli::Utf8Arguments(argc, argv));
}
