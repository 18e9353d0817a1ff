#include <exception>
#include <memory>

#include "app/main_window.h"
#include "app/tool_application.h"

// The process entry: the arguments are not used, the exit code is always 0.
int main(int argc, char** argv) {
  pkgflash::app::ToolApplication application(argc, argv);
  try {
    pkgflash::app::ToolApplication::setApplicationName(pkgflash::app::ApplicationTitle());
    auto Form1 = std::make_unique<pkgflash::app::TForm1>();
    Form1->show();
    pkgflash::app::ToolApplication::exec();
  } catch (const std::exception& e) {
    pkgflash::app::ToolApplication::ShowException(QString::fromLocal8Bit(e.what()));
  }
  return 0;
}
