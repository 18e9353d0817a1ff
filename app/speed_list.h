#pragma once

#include <QStringList>

namespace pkgflash::app {

// The windows' speed list, "1200" to "115200": the line rates marked for it
// in the one table of rates (serial/port.h).
QStringList SpeedListItems();

}  // namespace pkgflash::app
