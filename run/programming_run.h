#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "package/firmware_package.h"
#include "protocol/boot_words.h"
#include "run/programming_link.h"
#include "run/run_events.h"
#include "run/run_interfaces.h"
#include "run/run_phase.h"
#include "run/staged_image.h"

namespace pkgflash::run {

struct ProgrammingRun {
  std::int32_t current_file = 0;
  std::int32_t offset = 0;
  std::int32_t tries_left = 0;  // sends left of the current block or image check
  bool run_active = false;
  Phase phase = WaitingForBootloader;
  // The bootloader revision of the current entry, from the probe reply that
  // started its transfer.
  int revision = 1;
  // That probe reply announced the 32-bit image check: the entry is checked
  // with it (0x0005) instead of the 16-bit one.
  bool check32 = false;
};

// How soon a run sends what follows a wait. The window keeps the timings of
// its timers (all false); a front end without a message loop takes both.
struct RunPace {
  // Each entry's first probe goes out as the entry begins, not one probe
  // period later.
  bool first_probe_at_once = false;
  // With a revision-2 bootloader that announces the 32-bit check, the next
  // block, and the image check after the last one, go out as soon as the
  // acknowledgement is taken, without the pause that keeps revision 1's
  // unnumbered acknowledgements apart: a late acknowledgement names the block
  // it is for and is passed over. Other revision-2 bootloaders keep the pause
  // they were made for.
  bool next_request_at_once = false;

  static RunPace AtOnce() { return {true, true}; }
};

// The programming run: does no I/O of its own; reaches the port through the
// link and its two timers through small interfaces, and reports what happens
// as events to its observer (the window's renderer, the command line).
class RunController {
 public:
  RunController(const FirmwarePackage& package, ProgrammingLink& link, RunObserver& observer,
                RunTimer& timer_proto, RunTimer& timer_boot);

  // Starts a run on the port named, at the rate given; does nothing while one
  // is active. What is sent for each entry is this product's staged image
  // (none given: the package's own bytes).
  void Start(const std::string& port_name, const std::string& baud_text, ProductImages images = {});
  // Cancels the active run (nothing without one).
  void Cancel();
  void BeginFile(std::int32_t index);
  void StopTimers();
  // The request timer's tick: sends the probe, block or image check due, or
  // ends the run as a time-out.
  void RequestTimerTick();
  // The reply timer's tick: reads what has arrived and acts on a reply.
  void ReplyTimerTick();
  // Ends an active run exactly as a block time-out does (the command line's --wait).
  void EndWithTimeout();
  // Ends an active run as LogFailed at its current entry: a record of it could
  // not be written, so nothing more is sent and the product does not count.
  void EndWithLogFailure();
  // From the next run on: an entry whose bootloader announces the 32-bit
  // check is first checked once, before any block; when its flash already
  // holds the image, no block is sent for it (EntryChecked, skipped). A
  // failed or unanswered check programs the entry as usual.
  void SetSkipUnchanged(bool skip) { skip_unchanged_ = skip; }
  // Asked before every completion from then on; none (the default) lets every
  // run complete. The gate must outlive the runs it is asked for.
  void SetCompletionGate(CompletionGate* gate) { gate_ = gate; }
  // From the next entry begun on.
  void SetPace(RunPace pace) { pace_ = pace; }

  const ProgrammingRun& state() const { return run_; }
  RunEnd last_end() const { return last_end_; }
  int last_open_stage() const { return last_open_stage_; }
  const std::string& last_open_reason() const { return last_open_reason_; }
  // The port's name and the system's words when the run ended in PortLost.
  const std::string& port_name() const { return port_name_; }
  const std::string& port_loss_reason() const { return port_loss_reason_; }
  // The whole result of the last failed open (kind, system error, path).
  const serial::OpenResult& last_open() const { return last_open_; }

 private:
  // Each returns false when the port was lost on the write (the run has ended).
  bool Send();
  void SendProbe();
  void SendBlock();
  void SendImageCheck();
  // Whether the current phase acts on `reply`.
  // Counts what it passes over.
  bool Accepts(const protocol::BootReply& reply);
  void ActOn(const protocol::BootReply& reply);
  void AcceptProbeReply(const protocol::BootReply& reply);
  void AcceptAcknowledgement();
  void BeginImageCheck();
  // The first block of the current entry is due (after its probe reply, or
  // after a check before writing that did not pass).
  void BeginTransfer();
  void EntryDone();
  void EndWithRefusal(const protocol::BootReply& reply);
  void EndWithPortLoss(const std::string& reason);
  // Stops the timers, closes the port and reports the end.
  void End(RunEnded ended);
  // An end that names the current entry's controller.
  RunEnded EndAtCurrentEntry(RunEnd outcome) const;
  void Report(const RunEvent& event) { observer_.OnRunEvent(event); }
  void Complete();
  void RestartRequestTimer(int milliseconds);
  // The first send of a request that follows a revision-2 reply.
  int DelayAfterReply() const;
  // How long, in whole milliseconds, the line still takes for the last request.
  int QueuedMs() const;
  // A new wait begins (for a probe reply, a block's acknowledgement or the
  // image check's answer): what was passed over is counted afresh, and what
  // has arrived is dropped before its first request goes out.
  void BeginWait();
  const PackageEntry& CurrentEntry() const;
  const StagedImage& CurrentImage() const;

  const FirmwarePackage& package_;
  ProgrammingLink& link_;
  RunObserver& observer_;
  RunTimer& timer_proto_;
  RunTimer& timer_boot_;
  CompletionGate* gate_ = nullptr;
  bool skip_unchanged_ = false;
  RunPace pace_;
  ProductImages images_;  // of the current run
  ProgrammingRun run_;
  RunEnd last_end_ = RunEnd::None;
  int last_open_stage_ = 0;
  std::string last_open_reason_;
  std::string port_name_;
  std::string port_loss_reason_;
  int probes_sent_ = 0;  // of the current entry
  bool wait_begun_ = false;  // no request of the current wait sent yet
  PassedOver passed_over_;
  std::uint32_t damaged_before_ = 0;  // the link's count when the wait began
  serial::OpenResult last_open_;
};

}  // namespace pkgflash::run
