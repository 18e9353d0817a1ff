#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "run/clock.h"
#include "run/deadline_timer.h"
#include "run/programming_run.h"
#include "serial/port.h"

namespace pkgflash::run {

struct RunLoopOptions {
  // Give up probing for one controller after this long and end as a time-out.
  std::optional<std::chrono::milliseconds> probe_limit;
  // The longest single wait on the ports, so a cancel request is seen soon.
  std::chrono::milliseconds longest_wait{50};
};

// One started run among several: its controller, the two timers it was built
// with, and its port. Each has its own run state, link and buffers.
struct RunSlot {
  RunController* controller = nullptr;
  DeadlineTimer* reply_timer = nullptr;
  DeadlineTimer* request_timer = nullptr;
  serial::Port* port = nullptr;
  // True when a record of this run could not be written: asked before each
  // step, it ends this run alone as LogFailed, before it sends anything more.
  std::function<bool()> must_end{};
};

// One run's share of each pass of a loop without a message loop: the probe
// limit, the request timer's ticks, and the replies handed to the run the
// moment bytes arrive instead of polling every 10 ms. Keeps, between passes,
// since when the run has waited for the current entry's bootloader.
class RunStep {
 public:
  enum class Outcome {
    Inactive,  // the run is not active (it ended, or never started)
    Ticked,    // the request timer ticked, or the probe limit ended the run: look again before waiting
    Waiting,   // nothing was due: wait on the port, until `wake` at the latest
  };

  RunStep(const RunSlot& slot, const Clock& clock);

  // Does what is due: ends the run as a time-out once it has probed for
  // `probe_limit` (none: probe without a limit), else ticks the request timer when
  // due. When Waiting, brings `wake` forward to the run's next deadline.
  Outcome Turn(const std::optional<std::chrono::milliseconds>& probe_limit, Clock::time_point& wake);
  // The port has bytes to read (or has gone): the run takes them.
  void Readable();

  const RunSlot& slot() const { return slot_; }

 private:
  RunSlot slot_;
  const Clock& clock_;
  std::int32_t seen_file_ = 0;
  Phase seen_phase_ = WaitingForBootloader;
  Clock::time_point waiting_since_{};
};

// How long to wait from now until `wake`, rounded up so that a wait never
// ends before the deadline it waits for.
std::chrono::milliseconds WaitUntil(const Clock& clock, Clock::time_point wake);

// Waits on the ports until one has bytes or `limit` passes; sets ready[i].
using PortWaiter =
    std::function<void(const std::vector<serial::Port*>&, std::chrono::milliseconds, std::vector<bool>&)>;

// Drives started runs to their ends without a message loop, all at once and
// none waiting for another: waits on every port until the earliest request timer
// (or --wait) deadline, hands a reply to its run the moment bytes arrive
// instead of polling every 10 ms, and ticks each run's request timer when due.
// A set `cancel_requested` cancels every run as the button does. Returns when
// every run has ended.
void DriveRuns(const std::vector<RunSlot>& slots, const Clock& clock, const std::atomic<bool>& cancel_requested,
               const RunLoopOptions& options = {}, const PortWaiter& wait = serial::WaitAnyReadable);

// The same for one run. Returns how it ended (None if it was not active).
RunEnd DriveRun(RunController& controller, DeadlineTimer& reply_timer, DeadlineTimer& request_timer,
                serial::Port& port, const Clock& clock, const std::atomic<bool>& cancel_requested,
                const RunLoopOptions& options = {});

}  // namespace pkgflash::run
