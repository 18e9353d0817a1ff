#include <gtest/gtest.h>

#include "app/tool_application.h"

// The window tests run on Qt's offscreen platform; ctest sets it, and so does
// this entry when the binary is started by hand.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  pkgflash::app::ToolApplication application(argc, argv);
  pkgflash::app::ToolApplication::setApplicationName(pkgflash::app::ApplicationTitle());
  // A test that closes its window must not end the dialogs' loops of the next.
  pkgflash::app::ToolApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
