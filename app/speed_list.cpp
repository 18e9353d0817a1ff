/*
 * Turns each line rate flagged in_speed_list, in table order, into its decimal baud text.
 */
#include "app/speed_list.h"

#include "serial/port.h"

namespace pkgflash::app {

QStringList SpeedListItems() {
  QStringList items;
  for (const serial::LineRate& rate : serial::kLineRates) {
    if (rate.in_speed_list) items.append(QString::number(rate.baud));
  }
  return items;
}

}  // namespace pkgflash::app
