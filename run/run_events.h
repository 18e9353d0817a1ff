#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "package/firmware_package.h"
#include "run/run_phase.h"
#include "run/staged_image.h"

namespace pkgflash::run {

// What the run reports as it goes, one event type per happening. Every front
// end turns the same events into its own output: the window into its labels,
// bars, status texts and message boxes (run/window_renderer.h), the command
// line into bars or lines, a run log into records. Entry indices count from 0.

// How a run ended. Refused: a bootloader refused a block, or cannot confirm
// an image that must be confirmed; CheckFailed: its
// image check found the flash differing; PortLost: the port hung up or failed
// during the run; OpenFailed: the port could not be opened, nothing was sent;
// LogFailed: the run's records could not be written, so its product does not
// count as programmed, whatever went into its flash.
enum class RunEnd {
  None,
  Completed,
  TimedOut,
  Cancelled,
  OpenFailed,
  EmptyPackage,
  Refused,
  CheckFailed,
  PortLost,
  LogFailed,
};

// The port was opened; the run is on.
struct RunStarted {
  std::string port_name;
  // What this product is sent, entry by entry; valid until the run ends.
  const ProductImages* images = nullptr;
};

// Programming of entry `entry` of `file_count` begins (before its first probe);
// `size` is that of the image this product is sent.
struct EntryBegun {
  std::int32_t entry = 0;
  std::int32_t file_count = 0;
  std::uint32_t size = 0;
  std::string description;  // UTF-8
  TargetId target_id{};
  // What this product is sent for the entry; valid until the run ends.
  const StagedImage* image = nullptr;
};

// Probing for the entry's bootloader (once per entry, after EntryBegun).
struct AwaitingBootloader {
  std::int32_t entry = 0;
};

// The entry's bootloader answered the probe; its transfer begins.
struct BootloaderAnswered {
  std::int32_t entry = 0;
  int revision = 1;
};

// A block was written to the port. `resend` is 0 for its first send, 1 to 4
// for the sends that follow it; `offset` bytes of `size` are acknowledged.
struct BlockSent {
  std::int32_t entry = 0;
  std::uint16_t block = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  int resend = 0;
};

// A block was acknowledged; `done` bytes of `size` are now stored (at most `size`).
// `after_resend`: a revision-1 bootloader acknowledged it after it had been
// resent; its acknowledgements name no block, so the one taken may be the
// earlier send's, and the entry's last block cannot be confirmed.
struct BlockAcknowledged {
  std::int32_t entry = 0;
  std::uint16_t block = 0;
  std::uint32_t done = 0;
  std::uint32_t size = 0;
  bool after_resend = false;
};

// A revision-2 bootloader's image check of the entry passed. `skipped`: it
// passed before any block was sent (unchanged entries are skipped, and the
// 32-bit check found the image in flash already), so the entry is done with
// no block written.
struct EntryChecked {
  std::int32_t entry = 0;
  bool skipped = false;
};

// The run is ending: its timers are stopped, its port not yet closed. The
// window gives its controls back here, before the port is closed.
struct RunStopping {
  RunEnd outcome = RunEnd::None;
  std::int32_t file_count = 0;
};

// What the run passed over while it waited for the reply it was waiting for
// when it ended (the current probe, block or image check): each points to a
// different fault. Frames that failed their check (a CRC, length or signature
// that is wrong: the rate or the line); replies carrying another controller's
// id (another controller answering on the line, a bus fault); revision-2
// acknowledgements naming another block than the one sent, the last of them
// in `other_block` (counted from 0; a bootloader out of step).
struct PassedOver {
  int damaged_frames = 0;
  int other_controller = 0;
  int other_block_acks = 0;
  std::uint16_t other_block = 0;
};

// The run has ended and its port is closed (or was never opened). The context
// says what the outcome needs: the port and the system's words for OpenFailed
// and PortLost, the controller (entry, description, target) for Refused,
// CheckFailed and a time-out, the block and reason for Refused. `entry` is
// -1 when no entry had begun. `phase` and `sends` say where a run that ended
// within an entry stood: the run's Phase (run/run_phase.h) and the sends
// made of the block being sent, of the image check, or of probes for it.
struct RunEnded {
  RunEnd outcome = RunEnd::None;
  std::string port_name;
  int open_stage = 0;
  std::string reason;  // the system's words, for OpenFailed and PortLost
  std::int32_t entry = -1;
  std::string description;  // UTF-8, of `entry`
  TargetId target_id{};
  std::uint16_t block = 0;
  std::uint16_t refusal_reason = 0;
  // Refused before the entry's first block: its image holds serial numbers
  // and its bootloader (revision 1) cannot confirm the image.
  bool cannot_confirm = false;
  Phase phase = WaitingForBootloader;
  int sends = 0;
  PassedOver passed_over;
};

using RunEvent = std::variant<RunStarted, EntryBegun, AwaitingBootloader, BootloaderAnswered,
                              BlockSent, BlockAcknowledged, EntryChecked, RunStopping, RunEnded>;

// Takes the run's events as they happen, on the run's thread. An observer must
// not call back into the run from an event, except that a modal message box
// may run the message loop on RunEnded.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void OnRunEvent(const RunEvent& event) = 0;
};

// Hands every event to two observers in turn (say the window and a log).
class RunObserverPair final : public RunObserver {
 public:
  RunObserverPair(RunObserver& first, RunObserver& second) : first_(first), second_(second) {}
  void OnRunEvent(const RunEvent& event) override {
    first_.OnRunEvent(event);
    second_.OnRunEvent(event);
  }

 private:
  RunObserver& first_;
  RunObserver& second_;
};

// A visitor made of lambdas, one per event type: std::visit(Overloaded{...}, event).
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace pkgflash::run
