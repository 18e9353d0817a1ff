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
  QString serials;   // the product's serial numbers: "С/н: board 100017"; empty without them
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

// `now` is on the station's clock: how long a port has waited for a
// controller is shown from it.
TileTexts TextsOf(const station::PortStatus& status, const TileHistory& before, run::Clock::time_point now);
TileColour ColourOf(const station::PortStatus& status, const TileHistory& before);

// How long since `since`, as a person reads it: "0:42", "12:05", "1:02:05".
QString WaitedText(run::Clock::time_point since, run::Clock::time_point now);

// Why the product of `ended` is bad, in plain words: "Нет ответа от
// контроллера", "Контроллер отказался принять блок 12", ...
QString BadReason(const run::RunEnded& ended, bool log_failed);

}  // namespace pkgflash::app::station_window
