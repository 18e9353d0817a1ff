#include "run/run_loop.h"

#include <algorithm>

namespace pkgflash::run {
namespace {

using std::chrono::milliseconds;

// Rounds up, so a wait never ends before the deadline it waits for.
milliseconds CeilMilliseconds(Clock::time_point::duration d) {
  if (d <= Clock::time_point::duration::zero()) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(d);
}

}  // namespace

RunEnd DriveRun(RunController& controller, DeadlineTimer& timer_proto, DeadlineTimer& timer_boot,
                serial::Port& port, const Clock& clock, const std::atomic<bool>& cancel_requested,
                const RunLoopOptions& options) {
  if (!controller.state().run_active) return controller.last_end();
  std::int32_t seen_file = controller.state().current_file;
  std::int32_t seen_phase = controller.state().phase;
  Clock::time_point waiting_since = clock.Now();

  while (controller.state().run_active) {
    if (cancel_requested.load()) {
      controller.ButtonBootCancelClick({}, {});
      break;
    }
    const ProgrammingRun& state = controller.state();
    if (state.current_file != seen_file || state.phase != seen_phase) {
      seen_file = state.current_file;
      seen_phase = state.phase;
      if (state.phase == WaitingForBootloader) waiting_since = clock.Now();
    }
    std::optional<Clock::time_point> probe_deadline;
    if (options.probe_limit && state.phase == WaitingForBootloader) {
      probe_deadline = waiting_since + *options.probe_limit;
      if (clock.Now() >= *probe_deadline) {
        controller.EndWithTimeout();
        break;
      }
    }
    if (timer_boot.TakeTick()) {
      controller.TimerBootTimer();
      continue;
    }

    Clock::time_point wake = clock.Now() + options.longest_wait;
    if (const auto boot = timer_boot.deadline()) wake = std::min(wake, *boot);
    if (probe_deadline) wake = std::min(wake, *probe_deadline);
    const bool readable = port.WaitReadable(CeilMilliseconds(wake - clock.Now()));
    if (readable && timer_proto.enabled()) controller.TimerProtoTimer();
  }
  return controller.last_end();
}

}  // namespace pkgflash::run
