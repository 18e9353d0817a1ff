/*
 * Drives started runs without a message loop. DriveRuns makes one RunStep per slot and loops: it
 * checks for a cancel, lets each step do what is due, and when any step ticked it looks again at
 * once. Otherwise it waits on the ports of the waiting runs until the earliest deadline, then
 * hands each ready port to its step. It returns once no step is waiting, and DriveRun wraps this
 * for a single port.
 */
#include "run/run_loop.h"

#include <algorithm>

namespace pkgflash::run {

using std::chrono::milliseconds;

milliseconds WaitUntil(const Clock& clock, Clock::time_point wake) {
  const Clock::duration d = wake - clock.Now();
  if (d <= Clock::duration::zero()) return milliseconds(0);
  // Rounding up: 2.3 ms left gives a 3 ms wait, not 2 ms, which would end before the deadline and
  // need another pass with nothing due.
  return std::chrono::ceil<milliseconds>(d);
}

// The probe clock starts when the step is made, so a run already waiting for its bootloader counts
// its probe time from here.
RunStep::RunStep(const RunSlot& slot, const Clock& clock)
    : slot_(slot),
      clock_(clock),
      seen_file_(slot.controller->state().current_file),
      seen_phase_(slot.controller->state().phase),
      waiting_since_(clock.Now()) {}

RunStep::Outcome RunStep::Turn(const std::optional<milliseconds>& probe_limit, Clock::time_point& wake) {
  RunController& controller = *slot_.controller;
  const ProgrammingRun& state = controller.state();
  if (!state.run_active) return Outcome::Inactive;
  // The record is asked before anything can send; Ticked makes the loop look again, and the next
  // Turn finds the run inactive.
  if (slot_.must_end && slot_.must_end()) {
    controller.EndWithLogFailure();
    return Outcome::Ticked;
  }
  // Example: with a 5000 ms probe_limit, entry 1 entering WaitingForBootloader at 12 s times out
  // at 17 s, however long entry 0 took.
  if (state.current_file != seen_file_ || state.phase != seen_phase_) {
    seen_file_ = state.current_file;
    seen_phase_ = state.phase;
    if (state.phase == WaitingForBootloader) waiting_since_ = clock_.Now();
  }
  if (probe_limit && state.phase == WaitingForBootloader) {
    const Clock::time_point probe_deadline = waiting_since_ + *probe_limit;
    if (clock_.Now() >= probe_deadline) {
      controller.EndWithTimeout();
      return Outcome::Ticked;
    }
    // The wait must end at the probe deadline so the time-out is not late.
    wake = std::min(wake, probe_deadline);
  }
  // At most one request tick per Turn; returning Ticked makes DriveRuns pass over every step again
  // before waiting.
  if (slot_.request_timer->TakeTick()) {
    controller.RequestTimerTick();
    return Outcome::Ticked;
  }
  if (const auto boot = slot_.request_timer->deadline()) wake = std::min(wake, *boot);
  return Outcome::Waiting;
}

void RunStep::Readable() {
  // The reply timer's enabled flag says whether the run takes replies now; bytes arriving while it
  // is off are left on the port.
  if (slot_.controller->state().run_active && slot_.reply_timer->enabled()) slot_.controller->ReplyTimerTick();
}

void DriveRuns(const std::vector<RunSlot>& slots, const Clock& clock, const std::atomic<bool>& cancel_requested,
               const RunLoopOptions& options, const PortWaiter& wait) {
  std::vector<RunStep> steps;
  steps.reserve(slots.size());
  for (const RunSlot& slot : slots) steps.emplace_back(slot, clock);
  std::vector<serial::Port*> waited;
  std::vector<RunStep*> waited_step;
  std::vector<bool> ready;

  for (;;) {
    // A cancel is seen at the top of a pass, so longest_wait bounds how late it is noticed.
    if (cancel_requested.load()) {
      for (const RunSlot& slot : slots) {
        if (slot.controller->state().run_active) slot.controller->Cancel();
      }
      return;
    }
    // Each pass starts from now plus longest_wait (50 ms by default) and lets every step bring it
    // forward.
    Clock::time_point wake = clock.Now() + options.longest_wait;
    waited.clear();
    waited_step.clear();
    bool ticked = false;
    for (RunStep& step : steps) {
      switch (step.Turn(options.probe_limit, wake)) {
        case RunStep::Outcome::Inactive:
          break;
        case RunStep::Outcome::Ticked:
          ticked = true;
          break;
        case RunStep::Outcome::Waiting:
          waited.push_back(step.slot().port);
          waited_step.push_back(&step);
          break;
      }
    }
    // A tick may have made another due, or ended a run: look again first.
    if (ticked) continue;
    if (waited.empty()) return;
    // ready is filled in the order of waited, and waited_step pairs each port with its step; steps
    // is never resized after it is filled, so those pointers stay valid.
    wait(waited, WaitUntil(clock, wake), ready);
    for (std::size_t k = 0; k < waited.size(); ++k) {
      if (ready[k]) waited_step[k]->Readable();
    }
  }
}

RunEnd DriveRun(RunController& controller, DeadlineTimer& reply_timer, DeadlineTimer& request_timer,
                serial::Port& port, const Clock& clock, const std::atomic<bool>& cancel_requested,
                const RunLoopOptions& options) {
  // A run not active is not driven; its last end is returned as it stands.
  if (!controller.state().run_active) return controller.last_end();
  DriveRuns({RunSlot{&controller, &reply_timer, &request_timer, &port}}, clock, cancel_requested, options,
            [](const std::vector<serial::Port*>& ports, milliseconds limit, std::vector<bool>& ready) {
              ready.assign(1, ports[0]->WaitReadable(limit));
            });
  return controller.last_end();
}

}  // namespace pkgflash::run
