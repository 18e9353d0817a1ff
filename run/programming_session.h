#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/firmware_package.h"
#include "run/clock.h"
#include "run/deadline_timer.h"
#include "run/programming_link.h"
#include "run/programming_run.h"
#include "run/run_events.h"
#include "run/run_interfaces.h"
#include "run/run_loop.h"
#include "run/staged_image.h"
#include "serial/port.h"

namespace pkgflash::run {

// One product's programming on one port, as every front end holds it: the
// link to the port, the request and reply timers, the run controller, the
// observers of its events, and the optional record that must back a success.
//
// The record gets every event first and is asked before a completion is
// reported. One rule holds for a record that cannot be written: the run ends
// as LogFailed before it sends anything more. The session ends it at its next
// tick (or when the front end asks, from its message loop), never from
// within the event that failed.
class ProgrammingSession final : private RunObserver {
 public:
  // For a front end without a message loop: two DeadlineTimers on `clock`,
  // driven by DriveSessions.
  ProgrammingSession(const FirmwarePackage& package, std::unique_ptr<serial::Port> port, const Clock& clock);
  // For a message loop: its own two timers, whose ticks it hands to
  // RequestTimerTick and ReplyTimerTick.
  ProgrammingSession(const FirmwarePackage& package, std::unique_ptr<serial::Port> port,
                     std::unique_ptr<RunTimer> request_timer, std::unique_ptr<RunTimer> reply_timer);
  ProgrammingSession(const ProgrammingSession&) = delete;
  ProgrammingSession& operator=(const ProgrammingSession&) = delete;

  // Observers get the events in the order added, after the record.
  void AddObserver(RunObserver& observer) { observers_.push_back(&observer); }
  // The record of the runs from now on (none: nothing must back a success).
  void SetRecord(RunRecord* record);
  // Called once per run, from within the event in which the record failed,
  // after every observer had it; it must not call into the run.
  void OnRecordFailed(std::function<void()> notice) { record_failed_ = std::move(notice); }

  void Start(const std::string& port_name, const std::string& baud_text, ProductImages images = {});
  // Entries whose flash already holds the image are skipped (RunController::SetSkipUnchanged).
  void SetSkipUnchanged(bool skip) { controller_.SetSkipUnchanged(skip); }
  void Cancel() { controller_.Cancel(); }
  // How soon each run sends what follows a wait (the window's timings unless set).
  void SetPace(RunPace pace) { controller_.SetPace(pace); }
  void RequestTimerTick();
  void ReplyTimerTick();
  // The run's own operations, for a window that offers them by name.
  void BeginFile(std::int32_t index) { controller_.BeginFile(index); }
  void StopTimers() { controller_.StopTimers(); }
  // Ends the active run as a time-out (the command line's --wait).
  void EndWithTimeout() { controller_.EndWithTimeout(); }
  // The rule for a record that cannot be written: ends the active run as
  // LogFailed when its record failed. True when it ended the run now.
  bool EndIfUnrecorded();

  bool active() const { return controller_.state().run_active; }
  const RunController& controller() const { return controller_; }
  ProgrammingLink& link() { return link_; }
  bool record_failed() const { return record_ != nullptr && record_->RecordFailed(); }
  // What DriveRuns needs of a session made with a clock (empty members
  // otherwise); `each_turn` is called before each of its steps.
  RunSlot Slot(std::function<void()> each_turn = {});

 private:
  void OnRunEvent(const RunEvent& event) override;

  ProgrammingLink link_;
  std::unique_ptr<RunTimer> request_timer_;
  std::unique_ptr<RunTimer> reply_timer_;
  DeadlineTimer* request_deadline_ = nullptr;
  DeadlineTimer* reply_deadline_ = nullptr;
  std::vector<RunObserver*> observers_;
  RunRecord* record_ = nullptr;
  std::function<void()> record_failed_;
  bool failure_noticed_ = false;
  RunController controller_;
};

// Drives the sessions given (made with a clock) to the ends of their runs,
// all at once, as DriveRuns does. `each_turn[i]`, when there is one, is
// called before each step of session i.
void DriveSessions(const std::vector<ProgrammingSession*>& sessions, const Clock& clock,
                   const std::atomic<bool>& cancel_requested, const RunLoopOptions& options = {},
                   const std::vector<std::function<void()>>& each_turn = {});

}  // namespace pkgflash::run
