#pragma once

#include <QString>

class QWidget;

namespace pkgflash::app {

// A modal message box with the text, the caption, one OK button and no icon;
// returns when the user has closed it. The window takes no input meanwhile.
void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption);

}  // namespace pkgflash::app
