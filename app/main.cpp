#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "app/main_window.h"
#include "app/tool_application.h"
#include "version/version_text.h"

// The process entry. `--version` alone prints the version, before any window
// system is needed; `--log FILE` records every run in FILE; other arguments
// are not used. The exit code is 2 for --log without FILE, otherwise 0.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pkgflash-gui %s\n", pkgflash::kVersionText);
    return 0;
  }
  pkgflash::app::ToolApplication application(argc, argv);
  const std::optional<QString> log = pkgflash::app::RunLogArgument(QCoreApplication::arguments());
  if (!log) {
    std::fprintf(stderr, "pkgflash-gui: --log needs a FILE\n");
    return 2;
  }
  try {
    pkgflash::app::ToolApplication::setApplicationName(pkgflash::app::ApplicationTitle());
    auto Form1 = std::make_unique<pkgflash::app::TForm1>();
    Form1->show();
    if (!log->isEmpty()) Form1->UseRunLog(log->toStdString(), pkgflash::kVersionText);
    pkgflash::app::ToolApplication::exec();
  } catch (const std::exception& e) {
    pkgflash::app::ToolApplication::ShowException(QString::fromLocal8Bit(e.what()));
  }
  return 0;
}
