#pragma once

#include <QStringList>

namespace pkgflash::app {

// The items of the port list: "COM1" to "COM32", and on Linux the USB serial
// devices present now (/dev/ttyUSB*, /dev/ttyACM*), in name order.
QStringList PortListItems();

}  // namespace pkgflash::app
