/*
 * Saves a PNG of a widget as drawn now to the build's screenshot folder, creating the folder if
 * needed, under the running suite and test name followed by the given name.
 */
#include "tests/app/screenshots.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace pkgflash::test {

void SaveScreenshot(QWidget* widget, const QString& name) {
  const QDir folder(QStringLiteral(PKGFLASH_SCREENSHOT_DIR));
  if (!folder.mkpath(QStringLiteral("."))) {
    ADD_FAILURE() << "cannot create " PKGFLASH_SCREENSHOT_DIR;
    return;
  }
  QString prefix;
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    prefix = QString::fromUtf8(info->test_suite_name()) + QLatin1Char('.') +
             QString::fromUtf8(info->name()) + QLatin1Char('-');
    // Parameterized names contain slashes, which would otherwise be read as subfolders.
    prefix.replace(QLatin1Char('/'), QLatin1Char('_'));
  }
  const QString file = folder.filePath(prefix + name + QStringLiteral(".png"));
  EXPECT_TRUE(widget->grab().save(file)) << file.toStdString();
}

}  // namespace pkgflash::test
