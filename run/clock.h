#pragma once

#include <chrono>

namespace pkgflash::run {

// Where the run's timers read the time; tests put a virtual clock behind it.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = time_point::duration;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace pkgflash::run
