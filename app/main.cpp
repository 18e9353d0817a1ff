#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "app/main_window.h"
#include "app/tool_application.h"
#include "app/window_arguments.h"
#include "version/version_text.h"

// The process entry. `--version` alone prints the version and `--help` the
// usage, before any window system is needed; `--log FILE` records every run
// in FILE; a PACKAGE is opened as if chosen with "Обзор". Exit code 2 for
// arguments that cannot be taken (said on stderr, before any window),
// otherwise 0.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pkgflash-gui %s\n", pkgflash::kVersionText);
    return 0;
  }
  if (pkgflash::app::AsksForHelp(argc, argv)) {
    std::fputs(pkgflash::app::WindowUsage(), stdout);
    return 0;
  }
  pkgflash::app::ToolApplication application(argc, argv);
  const pkgflash::app::ParsedWindowArguments parsed =
      pkgflash::app::ParseWindowArguments(QCoreApplication::arguments());
  if (!parsed.error.isEmpty()) {
    std::fprintf(stderr, "pkgflash-gui: %s\n%s", parsed.error.toLocal8Bit().constData(),
                 pkgflash::app::WindowUsage());
    return 2;
  }
  try {
    pkgflash::app::ToolApplication::setApplicationName(pkgflash::app::ApplicationTitle());
    auto Form1 = std::make_unique<pkgflash::app::TForm1>();
    Form1->show();
    pkgflash::app::ApplyWindowArguments(*Form1, parsed.arguments, pkgflash::kVersionText);
    pkgflash::app::ToolApplication::exec();
  } catch (const std::exception& e) {
    pkgflash::app::ToolApplication::ShowException(QString::fromLocal8Bit(e.what()));
  }
  return 0;
}
