/*
 * Keeps the next due time of a polled timer against an injected clock. Enabling the timer or
 * changing its interval restarts the period, and a negative interval is clamped to 0.
 */
#include "run/deadline_timer.h"

namespace pkgflash::run {

void DeadlineTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled_) Restart();
}

void DeadlineTimer::SetInterval(int milliseconds) {
  if (milliseconds == interval_ms_) return;
  interval_ms_ = milliseconds < 0 ? 0 : milliseconds;
  if (enabled_) Restart();
}

std::optional<Clock::time_point> DeadlineTimer::deadline() const {
  if (!enabled_) return std::nullopt;
  return deadline_;
}

bool DeadlineTimer::Due() const { return enabled_ && clock_.Now() >= deadline_; }

bool DeadlineTimer::TakeTick() {
  if (!Due()) return false;
  const auto period = std::chrono::milliseconds(interval_ms_);
  deadline_ += period;
  const auto now = clock_.Now();
  // A late tick skips the missed periods: with interval 100 and deadline 1000, a tick taken at
  // 1350 gives 1100, which is still past, so the deadline becomes 1450.
  if (deadline_ <= now) deadline_ = now + period;
  return true;
}

void DeadlineTimer::Restart() { deadline_ = clock_.Now() + std::chrono::milliseconds(interval_ms_); }

}  // namespace pkgflash::run
