/*
 * Builds the window's fixed-height font, falling back to the system's general face when the named
 * family is absent; the bold label font is derived from it.
 */
#include "app/window_font.h"

#include <QFontDatabase>
#include <QString>

namespace pkgflash::app {

namespace {
constexpr int kFontPixelHeight = 11;
}

QFont WindowFont() {
  const QString family = QStringLiteral("MS Sans Serif");
  QFont font(family);
  if (!QFontDatabase::hasFamily(family)) {
    font = QFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    font.setStyleHint(QFont::SansSerif);
  }
  // A pixel size, not a point size, so the height does not follow the screen's dpi.
  font.setPixelSize(kFontPixelHeight);
  font.setBold(false);
  font.setItalic(false);
  return font;
}

QFont LabelFont() {
  QFont font = WindowFont();
  font.setBold(true);
  return font;
}

}  // namespace pkgflash::app
