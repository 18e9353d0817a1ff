// The programming run.
//
// State table (Idle: run_active false). "rev 1" and "rev 2" are the revision
// of the current entry's bootloader, decided by the probe reply that started
// its transfer. Replies are taken frame by frame: within one read, the first
// frame the current phase accepts is acted on and the rest of the read is
// dropped; frames it does not accept are passed over. A reply counts only
// when it carries the target id of the entry being programmed: any other is
// another controller's. Before the first request of each wait (an entry's
// first probe, a block's first send, the first image check) what has arrived
// is dropped: nothing received before a request can be its reply.
//
// | State                | Event        | Condition                                 | Action / next state                              |
// |----------------------|--------------|-------------------------------------------|--------------------------------------------------|
// | Idle                 | start        | OpenPort fails at stage n                 | staged message box; Idle                         |
// | Idle                 | start        | OpenPort succeeds                         | BeginFile(0); WaitingForBootloader               |
// | WaitingForBootloader | request tick | -                                         | send a probe (the first at once with the pace    |
// |                      |              |                                           | AtOnce, then every 100 ms)                       |
// | WaitingForBootloader | reply tick   | 0x8000, "BLK2" at 26 (length >= 30)       | revision 2; offset 0, tries 5, 3 ms (0*);        |
// |                      |              |                                           | Transferring                                     |
// | WaitingForBootloader | reply tick   | as above, length >= 32, bit 0 of u16 at 30| the same, and the entry is checked with 0x0005   |
// | WaitingForBootloader | reply tick   | 0x8000 otherwise                          | revision 1; as above                             |
// | WaitingForBootloader | reply tick   | 0x8000, entry of size 0                   | entry done: nothing written, nothing checked     |
// | WaitingForBootloader | reply tick   | 0x0005 announced, unchanged are skipped   | tries 1, 3 ms; CheckingUnchanged                 |
// | CheckingUnchanged    | request tick | tries > 0                                 | send the 32-bit image check, 500 ms              |
// | CheckingUnchanged    | request tick | tries = 0 (unanswered)                    | offset 0, tries 5, 3 ms; Transferring            |
// | CheckingUnchanged    | reply tick   | 0x8005                                    | EntryChecked (skipped) reported; entry done      |
// | CheckingUnchanged    | reply tick   | 0xC005                                    | offset 0, tries 5, 3 ms; Transferring            |
// | WaitingForBootloader | reply tick   | rev 1, image that must be checked         | refused, nothing sent; Idle (Refused)            |
// | Transferring         | request tick | tries > 0                                 | send the current block, 500 ms                   |
// | Transferring         | request tick | tries = 0                                 | time-out; Idle                                   |
// | Transferring         | reply tick   | rev 1: 0x8003                             | acknowledged (below)                             |
// | Transferring         | reply tick   | rev 1: 0x8003 after a resend              | acknowledged, marked as after a resend           |
// | Transferring         | reply tick   | rev 2: 0x8003 naming the block being sent | acknowledged (below)                             |
// | Transferring         | reply tick   | rev 2: 0x8003 naming another or no block  | ignored (late, duplicate, stray)                 |
// | Transferring         | reply tick   | rev 2: 0xC003 naming the block being sent | refused: failure box; Idle (Refused)             |
// | Transferring         | reply tick   | rev 2: 0xC003 naming another block        | ignored                                          |
// |  acknowledged        |              | blocks remain                             | offset + 256, tries 5, 3 ms (0*); Transferring   |
// |  acknowledged        |              | rev 1, after a resend, blocks remain      | as above, but 500 ms: a second acknowledgement   |
// |                      |              |                                           | (of the resent copy) arrives and is dropped      |
// |  acknowledged        |              | last block, rev 1                         | entry done                                       |
// |  acknowledged        |              | last block, rev 2                         | tries 5, 3 ms (AtOnce: 0*); CheckingImage        |
// | CheckingImage        | request tick | tries > 0, capability bit 0 announced     | send the 32-bit image check (0x0005), 500 ms     |
// | CheckingImage        | request tick | tries > 0 otherwise                       | send the image check (0x0004), 500 ms            |
// | CheckingImage        | request tick | tries = 0                                 | time-out; Idle                                   |
// | CheckingImage        | reply tick   | 0x8004 (0x8005 for the 32-bit check)      | EntryChecked reported; entry done                |
// | CheckingImage        | reply tick   | 0xC004 (0xC005 for the 32-bit check)      | failure box; Idle (CheckFailed)                  |
// | CheckingImage        | reply tick   | the other check's answer                  | ignored: not the answer to what was sent         |
// |  entry done          |              | entries remain                            | BeginFile(next); WaitingForBootloader            |
// |  entry done          |              | last entry, no gate or the gate agrees    | completion; Idle                                 |
// |  entry done          |              | last entry, the gate refuses              | log failure at the last entry; Idle (LogFailed)  |
// | any but Idle         | reply tick   | the read reports the port lost            | failure box; Idle (PortLost)                     |
// | any but Idle         | request tick | the write reports the port lost           | failure box; Idle (PortLost)                     |
// | any but Idle         | reply tick   | another controller's id                   | counted as passed over                           |
// | any but Idle         | reply tick   | anything else                             | -                                                |
// | any but Idle         | cancel       | -                                         | cancel; Idle                                     |
// | any but Idle         | log failure  | a record could not be written             | Idle (LogFailed)                                 |
//
// 0*: with the pace AtOnce, 0 ms when the entry's bootloader announced the
// 32-bit check; such a bootloader is of the generation that takes a request
// as soon as its reply is out. Bootloaders of revision 2 without it keep the
// 3 ms they were made for (a half-duplex line may need it to turn round).
#include "run/programming_run.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "package/text_codec.h"

namespace pkgflash::run {
namespace {

using protocol::BootReply;

// The request timer's periods, in milliseconds.
constexpr int kProbePeriodMs = 100;
constexpr int kBlockDelayMs = 3;    // first send of a block after the reply that made it current
constexpr int kResendPeriodMs = 500;
constexpr std::int32_t kSendsPerBlock = 5;  // and per image check
constexpr std::uint8_t kErasedFlash = 0xFF;

// An end of a run with what every end names; the rest is filled in by the
// end that knows it.
RunEnded EndedWith(RunEnd outcome, const std::string& port_name) {
  RunEnded ended;
  ended.outcome = outcome;
  ended.port_name = port_name;
  return ended;
}

}  // namespace

RunController::RunController(const FirmwarePackage& package, ProgrammingLink& link,
                             RunObserver& observer, RunTimer& timer_proto, RunTimer& timer_boot)
    : package_(package), link_(link), observer_(observer), timer_proto_(timer_proto), timer_boot_(timer_boot) {}

void RunController::Start(const std::string& port_name, const std::string& baud_text, ProductImages images) {
  if (run_.run_active) return;
  images_ = images.count() > 0 ? std::move(images) : ProductImages::Of(package_);
  port_name_ = port_name;
  // An empty package is refused before the port is touched: the run would
  // divide by file_count and has no entry to send.
  if (package_.file_count <= 0) {
    last_end_ = RunEnd::EmptyPackage;
    Report(EndedWith(RunEnd::EmptyPackage, port_name));
    return;
  }
  const serial::OpenResult opened = link_.Open(port_name, baud_text);
  if (!opened.ok) {
    last_end_ = RunEnd::OpenFailed;
    last_open_stage_ = opened.stage;
    last_open_reason_ = opened.reason;
    last_open_ = opened;
    RunEnded ended = EndedWith(RunEnd::OpenFailed, port_name);
    ended.open_stage = opened.stage;
    ended.reason = opened.reason;
    Report(std::move(ended));
    return;
  }
  last_end_ = RunEnd::None;
  last_open_reason_.clear();
  port_loss_reason_.clear();
  Report(RunStarted{port_name, &images_});
  run_.run_active = true;
  run_.current_file = 0;
  BeginFile(0);
}

void RunController::Cancel() {
  if (run_.run_active) End(EndAtCurrentEntry(RunEnd::Cancelled));
}

void RunController::BeginFile(std::int32_t index) {
  const PackageEntry& entry = package_.entries[static_cast<std::size_t>(index)];
  Report(EntryBegun{.entry = index,
                    .file_count = package_.file_count,
                    .size = images_.image(index).size(),
                    .description = FieldText(entry.description),
                    .target_id = entry.target_id,
                    .image = &images_.image(index)});
  run_.phase = WaitingForBootloader;
  probes_sent_ = 0;
  link_.ResetDecoder();
  BeginWait();
  timer_proto_.SetEnabled(true);
  // At once means at the request timer's next tick, not from within this
  // call: a record that failed on the way here ends the run before it.
  timer_boot_.SetInterval(pace_.first_probe_at_once ? 0 : kProbePeriodMs);
  timer_boot_.SetEnabled(true);
  Report(AwaitingBootloader{index});
}

void RunController::StopTimers() {
  timer_proto_.SetEnabled(false);
  timer_boot_.SetEnabled(false);
}

void RunController::RequestTimerTick() {
  if (!run_.run_active) return;
  if (run_.phase == WaitingForBootloader) {
    SendProbe();
    // After a first probe at once, the probe period.
    if (run_.run_active && timer_boot_.interval() != kProbePeriodMs) RestartRequestTimer(kProbePeriodMs);
  } else if (run_.phase == CheckingUnchanged && run_.tries_left == 0) {
    // No answer: whatever the flash holds, the entry is programmed.
    BeginTransfer();
  } else if (run_.tries_left == 0) {
    EndWithTimeout();
  } else if (run_.phase == Transferring) {
    SendBlock();
  } else {
    SendImageCheck();
  }
}

void RunController::ReplyTimerTick() {
  if (!run_.run_active) return;
  BootReply taken;
  bool accepted = false;
  const serial::IoResult read = link_.ReadFrames(
      [&](const protocol::PacketBuffer& packet) {
        const BootReply reply = protocol::ReadReply(packet);
        if (!Accepts(reply)) return false;
        taken = reply;
        return true;
      },
      &accepted);
  if (read.lost) {
    EndWithPortLoss(read.reason);
    return;
  }
  if (accepted) ActOn(taken);
}

bool RunController::Accepts(const BootReply& reply) {
  if (reply.kind == BootReply::Kind::Other) return false;
  // Nothing of this wait has been sent yet: whatever arrives is from before.
  if (wait_begun_) return false;
  // Another controller on the line, or one of a product before: never the
  // answer. A bootloader puts its own id in every reply.
  if (reply.target_id != CurrentEntry().target_id) {
    passed_over_.other_controller += 1;
    return false;
  }
  const std::uint16_t block_sent = static_cast<std::uint16_t>(
      static_cast<std::uint32_t>(run_.offset) / protocol::kBlockSize);
  switch (run_.phase) {
    case WaitingForBootloader:
      return reply.kind == BootReply::Kind::ProbeReply;
    case Transferring:
      if (run_.revision == 1) return reply.kind == BootReply::Kind::BlockAck;
      // Revision 2 counts only what names the block being sent: a late
      // acknowledgement of the block before, or a stray one, is ignored.
      if (reply.kind == BootReply::Kind::BlockAck) {
        if (reply.names_block && reply.block == block_sent) return true;
        if (reply.names_block) {
          passed_over_.other_block_acks += 1;
          passed_over_.other_block = reply.block;
        }
        return false;
      }
      return reply.kind == BootReply::Kind::BlockRefusal && reply.block == block_sent;
    case CheckingUnchanged:
      return reply.kind == BootReply::Kind::Check32Passed || reply.kind == BootReply::Kind::Check32Failed;
    case CheckingImage:
      if (run_.check32) {
        return reply.kind == BootReply::Kind::Check32Passed || reply.kind == BootReply::Kind::Check32Failed;
      }
      return reply.kind == BootReply::Kind::CheckPassed || reply.kind == BootReply::Kind::CheckFailed;
    default:
      return false;
  }
}

void RunController::ActOn(const BootReply& reply) {
  switch (reply.kind) {
    case BootReply::Kind::ProbeReply:
      AcceptProbeReply(reply);
      break;
    case BootReply::Kind::BlockAck:
      AcceptAcknowledgement();
      break;
    case BootReply::Kind::BlockRefusal:
      EndWithRefusal(reply);
      break;
    case BootReply::Kind::CheckPassed:
    case BootReply::Kind::Check32Passed:
      Report(EntryChecked{.entry = run_.current_file, .skipped = run_.phase == CheckingUnchanged});
      EntryDone();
      break;
    case BootReply::Kind::CheckFailed:
    case BootReply::Kind::Check32Failed: {
      // Before writing, a flash that differs is what is to be mended: the
      // entry is programmed.
      if (run_.phase == CheckingUnchanged) {
        BeginTransfer();
        break;
      }
      RunEnded ended = EndAtCurrentEntry(RunEnd::CheckFailed);
      ended.refusal_reason = reply.reason;
      End(std::move(ended));
      break;
    }
    case BootReply::Kind::Other:
      break;
  }
}

void RunController::EndWithTimeout() {
  if (!run_.run_active) return;
  End(EndAtCurrentEntry(RunEnd::TimedOut));
}

void RunController::EndWithLogFailure() {
  if (!run_.run_active) return;
  End(EndAtCurrentEntry(RunEnd::LogFailed));
}

void RunController::EndWithRefusal(const BootReply& reply) {
  RunEnded ended = EndAtCurrentEntry(RunEnd::Refused);
  ended.block = reply.block;
  ended.refusal_reason = reply.reason;
  End(std::move(ended));
}

void RunController::EndWithPortLoss(const std::string& reason) {
  port_loss_reason_ = reason;
  RunEnded ended = EndAtCurrentEntry(RunEnd::PortLost);
  ended.reason = reason;
  End(std::move(ended));
}

RunEnded RunController::EndAtCurrentEntry(RunEnd outcome) const {
  RunEnded ended = EndedWith(outcome, port_name_);
  // After completion current_file is past the last entry.
  if (run_.current_file >= 0 && run_.current_file < package_.file_count) {
    const PackageEntry& entry = CurrentEntry();
    ended.entry = run_.current_file;
    ended.description = FieldText(entry.description);
    ended.target_id = entry.target_id;
    ended.phase = run_.phase;
    ended.sends = run_.phase == WaitingForBootloader ? probes_sent_
                  : run_.phase == CheckingUnchanged  ? 1 - run_.tries_left
                                                     : kSendsPerBlock - run_.tries_left;
    ended.passed_over = passed_over_;
    ended.passed_over.damaged_frames = static_cast<int>(link_.damaged_frames() - damaged_before_);
    // While probing, offset still holds the previous entry's count.
    if (run_.phase != WaitingForBootloader) {
      ended.block = static_cast<std::uint16_t>(static_cast<std::uint32_t>(run_.offset) / protocol::kBlockSize);
    }
  }
  return ended;
}

// Every end of an active run: the timers stop, the window gets its controls
// back, the port closes, and only then is the end reported (a message box
// shown then finds the port closed).
void RunController::End(RunEnded ended) {
  StopTimers();
  Report(RunStopping{ended.outcome, package_.file_count});
  link_.Close();
  run_.run_active = false;
  last_end_ = ended.outcome;
  Report(ended);
}

bool RunController::Send() {
  if (wait_begun_) {
    wait_begun_ = false;
    link_.DiscardInput();
  }
  const serial::IoResult sent = link_.SendPacket(CurrentEntry().target_id);
  if (!sent.lost) return true;
  EndWithPortLoss(sent.reason);
  return false;
}

void RunController::SendProbe() {
  // A slow line still carrying the last probe would otherwise have probes
  // queued faster than it sends them; the next tick asks again.
  if (link_.QueuedTime() > std::chrono::microseconds(0)) return;
  protocol::BuildProbe(link_.request());
  if (Send()) probes_sent_ += 1;
}

void RunController::SendBlock() {
  const StagedImage& image = CurrentImage();
  const auto offset = static_cast<std::uint32_t>(run_.offset);
  run_.tries_left -= 1;
  // The tail of a short last block reads as erased flash, never as bytes left
  // over from an earlier request.
  const std::size_t count = std::min<std::size_t>(image.size() - offset, protocol::kBlockSize);
  const auto block = static_cast<std::uint16_t>(offset / protocol::kBlockSize);
  protocol::BuildWriteBlock(link_.request(), block, image.data() + offset, count, kErasedFlash);
  if (!Send()) return;
  // The resend period counts from the end of the write: from when the line
  // has carried the block's last byte.
  RestartRequestTimer(kResendPeriodMs + QueuedMs());
  Report(BlockSent{.entry = run_.current_file,
                   .block = block,
                   .offset = offset,
                   .size = image.size(),
                   .resend = kSendsPerBlock - 1 - run_.tries_left});
}

void RunController::SendImageCheck() {
  // The size and CRC of what this product was sent: its staged image.
  const StagedImage& image = CurrentImage();
  run_.tries_left -= 1;
  if (run_.check32) {
    protocol::BuildCheckImage32(link_.request(), image.size(),
                                protocol::ComputeImageCrc32(image.data(), image.size()));
  } else {
    protocol::BuildCheckImage(link_.request(), image.size(), protocol::ComputeImageCrc(image.data(), image.size()));
  }
  if (!Send()) return;
  RestartRequestTimer(kResendPeriodMs + QueuedMs());
}

void RunController::AcceptProbeReply(const BootReply& reply) {
  const int revision = reply.revision;
  if (revision < 2 && CurrentImage().needs_image_check()) {
    // Nothing of the image is sent: a revision-1 bootloader cannot say
    // whether the flash holds it, and its serial numbers go back unused.
    run_.revision = revision;
    Report(BootloaderAnswered{run_.current_file, revision});
    RunEnded ended = EndAtCurrentEntry(RunEnd::Refused);
    ended.cannot_confirm = true;
    End(std::move(ended));
    return;
  }
  run_.revision = revision;
  run_.check32 = revision == 2 && (reply.capabilities & protocol::kCapabilityCheck32) != 0;
  BeginTransfer();
  Report(BootloaderAnswered{run_.current_file, revision});
  // An empty image has no block to send and nothing to check: its controller
  // has answered, so the entry is done.
  if (CurrentImage().size() == 0) {
    EntryDone();
    return;
  }
  // One question before any block, only of a bootloader whose answer can be
  // trusted to skip on (a 16-bit CRC would pass one image in 65536).
  if (skip_unchanged_ && run_.check32) {
    run_.phase = CheckingUnchanged;
    run_.tries_left = 1;
  }
}

void RunController::BeginTransfer() {
  run_.offset = 0;
  run_.phase = Transferring;
  run_.tries_left = kSendsPerBlock;
  BeginWait();
  RestartRequestTimer(DelayAfterReply());
}

void RunController::AcceptAcknowledgement() {
  const StagedImage& image = CurrentImage();
  const bool after_resend = run_.revision == 1 && run_.tries_left < kSendsPerBlock - 1;
  const auto block = static_cast<std::uint16_t>(static_cast<std::uint32_t>(run_.offset) / protocol::kBlockSize);
  run_.offset += static_cast<std::int32_t>(protocol::kBlockSize);
  const auto offset = static_cast<std::uint32_t>(run_.offset);
  Report(BlockAcknowledged{.entry = run_.current_file,
                           .block = block,
                           .done = std::min(offset, image.size()),
                           .size = image.size(),
                           .after_resend = after_resend});
  if (image.size() > offset) {
    run_.tries_left = kSendsPerBlock;
    BeginWait();
    // A revision-1 bootloader that got the resent copy acknowledges it too,
    // naming no block: that second acknowledgement must arrive, and be
    // dropped, before the next block goes out, or it would count for it.
    RestartRequestTimer(after_resend ? kResendPeriodMs : DelayAfterReply());
    return;
  }
  if (run_.revision == 2) {
    BeginImageCheck();
    return;
  }
  EntryDone();
}

void RunController::BeginImageCheck() {
  run_.phase = CheckingImage;
  run_.tries_left = kSendsPerBlock;
  BeginWait();
  RestartRequestTimer(DelayAfterReply());
}

int RunController::DelayAfterReply() const {
  return pace_.next_request_at_once && run_.revision == 2 && run_.check32 ? 0 : kBlockDelayMs;
}

void RunController::EntryDone() {
  run_.current_file += 1;
  if (run_.current_file < package_.file_count) {
    BeginFile(run_.current_file);
  } else {
    Complete();
  }
}

// The gate is asked while the run is still on: a success its records do not
// back is never reported, not even for a moment.
void RunController::Complete() {
  if (gate_ != nullptr && !gate_->MayComplete()) {
    // Every controller took its image; the run ends where it stands, at the last entry.
    run_.current_file = package_.file_count - 1;
    End(EndAtCurrentEntry(RunEnd::LogFailed));
    return;
  }
  End(EndedWith(RunEnd::Completed, port_name_));
}

void RunController::RestartRequestTimer(int milliseconds) {
  timer_boot_.SetEnabled(false);
  timer_boot_.SetInterval(milliseconds);
  timer_boot_.SetEnabled(true);
}

int RunController::QueuedMs() const {
  const auto queued = std::chrono::ceil<std::chrono::milliseconds>(link_.QueuedTime()).count();
  return static_cast<int>(std::min<long long>(queued, std::numeric_limits<int>::max() / 2));
}

void RunController::BeginWait() {
  wait_begun_ = true;
  passed_over_ = PassedOver{};
  damaged_before_ = link_.damaged_frames();
}

const StagedImage& RunController::CurrentImage() const { return images_.image(run_.current_file); }

const PackageEntry& RunController::CurrentEntry() const {
  return package_.entries[static_cast<std::size_t>(run_.current_file)];
}

}  // namespace pkgflash::run
