#pragma once

#include <QString>

#include "station/station.h"

namespace pkgflash::app::station_window {

// What a tile says, in the operator's words; the technical detail goes in its
// tooltip. Each text is whole: the tile never cuts the state or the reason.
struct TileTexts {
  QString state;     // in large letters: "Ожидание изделия", "ГОДЕН", "БРАК", ...
  QString detail;    // the entry being programmed, or why the product is bad
  QString prompt;    // what the operator does now: "Извлеките изделие"
  QString counters;  // "Годен: 3   Брак: 1"
  QString tooltip;   // the port, the controller, the block, the system's words
  bool show_progress = false;
};

enum class TileColour { Plain, Good, Bad, Unavailable };

// What a tile keeps from the statuses before: a port lost or a station
// stopped with a judged product in, and the product's verdict stands until
// it is taken out; a station stopped mid-run has cut a product short.
struct TileHistory {
  bool product_in = false;  // a product was being programmed or awaits removal
};
// The history after `status`.
TileHistory Next(const TileHistory& history, const station::PortStatus& status);

TileTexts TextsOf(const station::PortStatus& status, const TileHistory& before);
TileColour ColourOf(const station::PortStatus& status, const TileHistory& before);

// Why the product of `ended` is bad, in plain words: "Нет ответа от
// контроллера", "Контроллер отказался принять блок 12", ...
QString BadReason(const run::RunEnded& ended, bool log_failed);

}  // namespace pkgflash::app::station_window
