#include "cli/command_line.h"
#include "cli/process_setup.h"

int main(int argc, char** argv) {
  pkgflash::cli::PrepareProcess();
  return pkgflash::cli::RunCommandLine(pkgflash::cli::Utf8Arguments(argc, argv));
}
