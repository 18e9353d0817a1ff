/*
 * Ties one product's run controller to its port link, two timers, observers and an optional
 * record. Every event the controller raises comes back through OnRunEvent, which hands it to the
 * record first, then to each observer in the order added, and raises the record-failed notice at
 * most once per run. Before each step, whether a message-loop tick or DriveSessions through the
 * slot's must_end, the record is asked first, and a failed record ends the run as LogFailed before
 * the controller can send more.
 */
#include "run/programming_session.h"

#include <utility>

namespace pkgflash::run {
namespace {

// The reply timer only says whether the run takes replies; a loop hands them
// over the moment they arrive.
constexpr int kReplyPeriodMs = 10;

}  // namespace

ProgrammingSession::ProgrammingSession(const FirmwarePackage& package, std::unique_ptr<serial::Port> port,
                                       const Clock& clock)
    : link_(std::move(port)),
      request_timer_(std::make_unique<DeadlineTimer>(clock)),
      reply_timer_(std::make_unique<DeadlineTimer>(clock)),
      request_deadline_(static_cast<DeadlineTimer*>(request_timer_.get())),
      reply_deadline_(static_cast<DeadlineTimer*>(reply_timer_.get())),
      controller_(package, link_, *this, *reply_timer_, *request_timer_) {
  reply_timer_->SetInterval(kReplyPeriodMs);
}

ProgrammingSession::ProgrammingSession(const FirmwarePackage& package, std::unique_ptr<serial::Port> port,
                                       std::unique_ptr<RunTimer> request_timer,
                                       std::unique_ptr<RunTimer> reply_timer)
    : link_(std::move(port)),
      request_timer_(std::move(request_timer)),
      reply_timer_(std::move(reply_timer)),
      controller_(package, link_, *this, *reply_timer_, *request_timer_) {}

void ProgrammingSession::SetRecord(RunRecord* record) {
  record_ = record;
  // No success is reported before the product's record is on the disk.
  controller_.SetCompletionGate(record);
}

void ProgrammingSession::Start(const std::string& port_name, const std::string& baud_text, ProductImages images) {
  // A Start during an active run is ignored; otherwise the notice flag is cleared so a new run can
  // raise it again.
  if (active()) return;
  failure_noticed_ = false;
  controller_.Start(port_name, baud_text, std::move(images));
}

void ProgrammingSession::RequestTimerTick() {
  if (EndIfUnrecorded()) return;
  controller_.RequestTimerTick();
}

void ProgrammingSession::ReplyTimerTick() {
  if (EndIfUnrecorded()) return;
  controller_.ReplyTimerTick();
}

bool ProgrammingSession::EndIfUnrecorded() {
  // With no record set, record_failed() is false and the tick goes on to the controller.
  if (!active() || !record_failed()) return false;
  // An unrecorded product is not programmed: nothing more is sent.
  controller_.EndWithLogFailure();
  return true;
}

void ProgrammingSession::OnRunEvent(const RunEvent& event) {
  // The record first: it is on the disk before anyone is told.
  if (record_ != nullptr) record_->OnRunEvent(event);
  for (RunObserver* observer : observers_) observer->OnRunEvent(event);
  // failure_noticed_ keeps the notice to once per run, though every later event still finds the
  // record failed.
  if (record_failed() && !failure_noticed_) {
    failure_noticed_ = true;
    if (record_failed_) record_failed_();
  }
}

RunSlot ProgrammingSession::Slot(std::function<void()> each_turn) {
  return RunSlot{&controller_, reply_deadline_, request_deadline_, &link_.port(),
                 [this, each_turn = std::move(each_turn)] {
                   if (each_turn) each_turn();
                   return record_failed();
                 }};
}

void DriveSessions(const std::vector<ProgrammingSession*>& sessions, const Clock& clock,
                   const std::atomic<bool>& cancel_requested, const RunLoopOptions& options,
                   const std::vector<std::function<void()>>& each_turn) {
  std::vector<RunSlot> slots;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // Sessions not active get no slot, so they are never driven.
    if (!sessions[i]->active()) continue;
    // When each_turn is shorter than sessions, the rest get an empty function, which the lambda in
    // Slot skips.
    slots.push_back(sessions[i]->Slot(i < each_turn.size() ? each_turn[i] : std::function<void()>{}));
  }
  DriveRuns(slots, clock, cancel_requested, options);
}

}  // namespace pkgflash::run
