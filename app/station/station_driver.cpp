/*
 * A precise Qt timer calls Tick every kPeriodMs; each Tick makes one station Turn with a zero
 * wait, then calls the after-turn hook.
 */
#include "app/station/station_driver.h"

#include <chrono>

namespace pkgflash::app::station_window {

StationDriver::StationDriver(station::Station& station, std::function<void()> after_turn, QObject* parent)
    : QObject(parent), station_(station), after_turn_(std::move(after_turn)) {
  timer_.setObjectName(QStringLiteral("StationTurn"));
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(kPeriodMs);
  connect(&timer_, &QTimer::timeout, this, &StationDriver::Tick);
}

void StationDriver::Start() { timer_.start(); }

void StationDriver::Stop() { timer_.stop(); }

void StationDriver::Tick() {
  station_.Turn(std::chrono::milliseconds(0));
  // If Stop was called during the turn, isActive is false and the hook is skipped for that tick.
  if (after_turn_ && timer_.isActive()) after_turn_();
}

}  // namespace pkgflash::app::station_window
