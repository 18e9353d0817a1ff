#pragma once

#include <chrono>
#include <optional>

#include "run/clock.h"
#include "run/run_interfaces.h"

namespace pkgflash::run {

// A RunTimer for front ends without a message loop: it does no waiting itself,
// it only knows when it is next due. The owner asks for the deadline, waits by
// its own means, and takes each tick with TakeTick before calling the handler.
//
// As with a message-loop timer, only a change restarts the period: enabling a
// disabled timer, or giving an enabled one a different interval.
class DeadlineTimer final : public RunTimer {
 public:
  explicit DeadlineTimer(const Clock& clock) : clock_(clock) {}

  void SetEnabled(bool enabled) override;
  void SetInterval(int milliseconds) override;
  bool enabled() const override { return enabled_; }
  int interval() const override { return interval_ms_; }

  // When the next tick is due; none while disabled.
  std::optional<Clock::time_point> deadline() const;
  bool Due() const;
  // When due: schedules the following period and returns true. A late tick does
  // not bring a burst of catch-up ticks: the next one comes a whole interval on.
  bool TakeTick();

 private:
  void Restart();

  const Clock& clock_;
  bool enabled_ = false;
  int interval_ms_ = 0;
  Clock::time_point deadline_{};
};

}  // namespace pkgflash::run
