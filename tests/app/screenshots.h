#pragma once

#include <QString>

class QWidget;

namespace pkgflash::test {

// Writes a PNG of the widget as drawn now to <build>/screenshots/<name>.png,
// prefixed with the running test's name so each state keeps its own picture.
void SaveScreenshot(QWidget* widget, const QString& name);

}  // namespace pkgflash::test
