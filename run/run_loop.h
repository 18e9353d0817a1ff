#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "run/clock.h"
#include "run/deadline_timer.h"
#include "run/programming_run.h"
#include "serial/port.h"

namespace pkgflash::run {

struct RunLoopOptions {
  // Give up probing for one controller after this long and end as a time-out.
  std::optional<std::chrono::milliseconds> probe_limit;
  // The longest single wait on the port, so a cancel request is seen soon.
  std::chrono::milliseconds longest_wait{50};
};

// Drives a started run to its end without a message loop: waits on the port
// until TimerBoot is next due and hands a reply to the run the moment bytes
// arrive, instead of polling every 10 ms. `timer_proto` and `timer_boot` are the
// timers the controller was built with. A set `cancel_requested` cancels the
// run as the button does. Returns how the run ended (None if it was not active).
RunEnd DriveRun(RunController& controller, DeadlineTimer& timer_proto, DeadlineTimer& timer_boot,
                serial::Port& port, const Clock& clock, const std::atomic<bool>& cancel_requested,
                const RunLoopOptions& options = {});

}  // namespace pkgflash::run
