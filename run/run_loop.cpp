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

// What the loop keeps of one run between its waits.
struct Watch {
  std::int32_t seen_file = 0;
  std::int32_t seen_phase = 0;
  Clock::time_point waiting_since{};
};

}  // namespace

void DriveRuns(const std::vector<RunSlot>& slots, const Clock& clock, const std::atomic<bool>& cancel_requested,
               const RunLoopOptions& options, const PortWaiter& wait) {
  std::vector<Watch> watches(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const ProgrammingRun& state = slots[i].controller->state();
    watches[i] = {state.current_file, state.phase, clock.Now()};
  }
  std::vector<serial::Port*> waited;
  std::vector<std::size_t> waited_slot;
  std::vector<bool> ready;

  for (;;) {
    if (cancel_requested.load()) {
      for (const RunSlot& slot : slots) {
        if (slot.controller->state().run_active) slot.controller->ButtonBootCancelClick({}, {});
      }
      return;
    }
    Clock::time_point wake = clock.Now() + options.longest_wait;
    waited.clear();
    waited_slot.clear();
    bool ticked = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      RunController& controller = *slots[i].controller;
      if (!controller.state().run_active) continue;
      if (slots[i].must_end && slots[i].must_end()) {
        controller.ButtonBootCancelClick({}, {});
        continue;
      }
      const ProgrammingRun& state = controller.state();
      Watch& watch = watches[i];
      if (state.current_file != watch.seen_file || state.phase != watch.seen_phase) {
        watch.seen_file = state.current_file;
        watch.seen_phase = state.phase;
        if (state.phase == WaitingForBootloader) watch.waiting_since = clock.Now();
      }
      if (options.probe_limit && state.phase == WaitingForBootloader) {
        const Clock::time_point probe_deadline = watch.waiting_since + *options.probe_limit;
        if (clock.Now() >= probe_deadline) {
          controller.EndWithTimeout();
          continue;
        }
        wake = std::min(wake, probe_deadline);
      }
      if (slots[i].timer_boot->TakeTick()) {
        controller.TimerBootTimer();
        ticked = true;
        continue;
      }
      if (const auto boot = slots[i].timer_boot->deadline()) wake = std::min(wake, *boot);
      waited.push_back(slots[i].port);
      waited_slot.push_back(i);
    }
    // A tick may have made another due, or ended a run: look again first.
    if (ticked) continue;
    if (waited.empty()) return;
    wait(waited, CeilMilliseconds(wake - clock.Now()), ready);
    for (std::size_t k = 0; k < waited.size(); ++k) {
      const RunSlot& slot = slots[waited_slot[k]];
      if (ready[k] && slot.timer_proto->enabled()) slot.controller->TimerProtoTimer();
    }
  }
}

RunEnd DriveRun(RunController& controller, DeadlineTimer& timer_proto, DeadlineTimer& timer_boot,
                serial::Port& port, const Clock& clock, const std::atomic<bool>& cancel_requested,
                const RunLoopOptions& options) {
  if (!controller.state().run_active) return controller.last_end();
  DriveRuns({RunSlot{&controller, &timer_proto, &timer_boot, &port}}, clock, cancel_requested, options,
            [](const std::vector<serial::Port*>& ports, milliseconds limit, std::vector<bool>& ready) {
              ready.assign(1, ports[0]->WaitReadable(limit));
            });
  return controller.last_end();
}

}  // namespace pkgflash::run
