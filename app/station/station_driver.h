#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

#include "station/station.h"

namespace pkgflash::app::station_window {

// Drives the station from the message loop: every few milliseconds one turn
// that waits for nothing, so the window never blocks on a port.
class StationDriver final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kPeriodMs = 5;

  // `after_turn` runs after each turn (the window checks the log there).
  StationDriver(station::Station& station, std::function<void()> after_turn, QObject* parent = nullptr);

  void Start();
  void Stop();
  bool running() const { return timer_.isActive(); }

 private:
  void Tick();

  station::Station& station_;
  std::function<void()> after_turn_;
  QTimer timer_;
};

}  // namespace pkgflash::app::station_window
