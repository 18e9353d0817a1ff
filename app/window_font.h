#pragma once

#include <QFont>

namespace pkgflash::app {

// The window's font: "MS Sans Serif" at 11 pixels (8 points at 96 dpi, the
// resolution the layout is drawn for); where that face is missing, the
// platform's sans face at the same pixel height, so the layout still fits.
QFont WindowFont();

// The same font in bold, as every label of the window uses it.
QFont LabelFont();

}  // namespace pkgflash::app
