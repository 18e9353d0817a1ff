#include "run/programming_run.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "package/text_codec.h"
#include "run/run_texts.h"

namespace pkgflash::run {
namespace {

// TimerBoot periods, in milliseconds.
constexpr int kProbePeriodMs = 100;
constexpr int kBlockDelayMs = 3;    // first send of a block after the reply that made it current
constexpr int kResendPeriodMs = 500;
constexpr std::int32_t kSendsPerBlock = 5;
constexpr std::uint8_t kErasedFlash = 0xFF;

constexpr std::uint16_t kProbeReply = protocol::BootCmdProbe | protocol::BootReplyFlag;
constexpr std::uint16_t kBlockReply = protocol::BootCmdWriteBlock | protocol::BootReplyFlag;

std::string Str(std::string_view text) { return std::string(text); }

}  // namespace

RunController::RunController(const FirmwarePackage& package, protocol::ProgrammingLink& link,
                             RunView& view, RunTimer& timer_proto, RunTimer& timer_boot)
    : package_(package), link_(link), view_(view), timer_proto_(timer_proto), timer_boot_(timer_boot) {}

void RunController::ButtonBootCancelClick(const std::string& port_name, const std::string& baud_text) {
  if (run_.run_active) {
    Cancel();
  } else {
    Start(port_name, baud_text);
  }
}

void RunController::Start(const std::string& port_name, const std::string& baud_text) {
  // An empty package is refused before the port is touched: the run would
  // divide by file_count and has no entry to send.
  if (package_.file_count <= 0) {
    last_end_ = RunEnd::EmptyPackage;
    view_.ShowMessage(Str(kMessageEmptyPackage), Str(kCaptionError));
    return;
  }
  const serial::OpenResult opened = link_.port().OpenPort(port_name, baud_text);
  if (!opened.ok) {
    last_end_ = RunEnd::OpenFailed;
    last_open_stage_ = opened.stage;
    last_open_reason_ = opened.reason;
    last_open_ = opened;
    view_.ShowMessage(Str(kMessageOpenFailedPrefix) + port_name + " (stage " +
                          std::to_string(opened.stage) + ") !!!",
                      Str(kCaptionError));
    return;
  }
  last_end_ = RunEnd::None;
  last_open_reason_.clear();
  view_.SetOpenEnabled(false);
  view_.SetBootCancelCaption(Str(kCaptionCancel));
  run_.run_active = true;
  run_.current_file = 0;
  BeginFile(0);
}

void RunController::Cancel() {
  StopTimers();
  ReleaseWindowAndPort();
  view_.SetStatusText(Str(kStatusCancelled));
  last_end_ = RunEnd::Cancelled;
}

void RunController::BeginFile(std::int32_t index) {
  const PackageEntry& entry = package_.entries[static_cast<std::size_t>(index)];
  view_.FileBegun(index, package_.file_count, entry.size);
  view_.SetFilesCaption(Str(kFilesPrefix) + std::to_string(index + 1) + "/" +
                        std::to_string(package_.file_count));
  view_.SetFilesProgress(static_cast<int>(index * 100 / package_.file_count));
  view_.SetFileDescCaption(Str(kFileDescPrefix) + FieldText(entry.description));
  view_.SetCurFileProgress(0);
  run_.phase = WaitingForBootloader;
  link_.ResetDecoder();
  timer_proto_.SetEnabled(true);
  timer_boot_.SetInterval(kProbePeriodMs);
  timer_boot_.SetEnabled(true);
  view_.SetStatusText(Str(kStatusWaiting));
}

void RunController::StopTimers() {
  timer_proto_.SetEnabled(false);
  timer_boot_.SetEnabled(false);
}

void RunController::TimerBootTimer() {
  if (!run_.run_active) return;
  if (run_.phase == WaitingForBootloader) {
    SendProbe();
  } else if (run_.tries_left == 0) {
    EndWithTimeout();
  } else {
    SendBlock();
  }
}

void RunController::TimerProtoTimer() {
  if (!run_.run_active) return;
  std::array<std::uint8_t, serial::kReadSize> received;
  const std::size_t count = link_.port().ReadAvailable(received.data());
  const bool accepted = link_.FeedDecoder(received.data(), static_cast<std::uint16_t>(count));
  if (!accepted) return;
  const std::uint16_t command = link_.packet().command();
  if (run_.phase == WaitingForBootloader) {
    if (command == kProbeReply) AcceptProbeReply();
  } else if (command == kBlockReply) {
    AcceptAcknowledgement();
  }
}

void RunController::EndWithTimeout() {
  if (!run_.run_active) return;
  StopTimers();
  ReleaseWindowAndPort();
  view_.SetStatusText(Str(kStatusTimedOut));
  last_end_ = RunEnd::TimedOut;
  view_.ShowMessage(Str(kMessageTimedOut), Str(kCaptionError));
}

void RunController::SendProbe() {
  protocol::PacketBuffer& packet = link_.packet();
  packet.set_length(protocol::kHeaderLength);
  packet.set_command(protocol::BootCmdProbe);
  link_.SendPacket(CurrentEntry().target_id);
}

void RunController::SendBlock() {
  const PackageEntry& entry = CurrentEntry();
  const auto offset = static_cast<std::uint32_t>(run_.offset);
  run_.tries_left -= 1;
  view_.SetCurFileProgress(static_cast<int>(offset * 100u / entry.size));
  protocol::PacketBuffer& packet = link_.packet();
  packet.set_block(static_cast<std::uint16_t>(offset / protocol::kBlockSize));
  const std::size_t remaining = entry.size - offset;
  const std::size_t count = std::min<std::size_t>(remaining, protocol::kBlockSize);
  std::memcpy(packet.data(), entry.data.get() + offset, count);
  // The tail of a short last block reads as erased flash, never as bytes left
  // over from an earlier request or reply.
  std::memset(packet.data() + count, kErasedFlash, protocol::kBlockSize - count);
  packet.set_length(protocol::kWriteBlockLength);
  packet.set_command(protocol::BootCmdWriteBlock);
  link_.SendPacket(entry.target_id);
  // The resend period counts from the end of the write.
  RestartTimerBoot(kResendPeriodMs);
  view_.BlockSent(run_.current_file, offset, entry.size);
}

void RunController::AcceptProbeReply() {
  run_.offset = 0;
  run_.phase = Transferring;
  run_.tries_left = kSendsPerBlock;
  RestartTimerBoot(kBlockDelayMs);
  view_.SetStatusText(Str(kStatusProgramming));
  // An empty image has no block to send: its controller has answered, so the
  // entry is done.
  if (CurrentEntry().size == 0) EntryDone();
}

void RunController::AcceptAcknowledgement() {
  const PackageEntry& entry = CurrentEntry();
  run_.offset += static_cast<std::int32_t>(protocol::kBlockSize);
  const auto offset = static_cast<std::uint32_t>(run_.offset);
  view_.BlockAcknowledged(run_.current_file, std::min(offset, entry.size), entry.size);
  if (entry.size > offset) {
    run_.tries_left = kSendsPerBlock;
    RestartTimerBoot(kBlockDelayMs);
    return;
  }
  EntryDone();
}

void RunController::EntryDone() {
  run_.current_file += 1;
  if (run_.current_file < package_.file_count) {
    BeginFile(run_.current_file);
  } else {
    Complete();
  }
}

void RunController::Complete() {
  StopTimers();
  view_.SetFilesCaption(Str(kFilesPrefix) + std::to_string(package_.file_count) + "/" +
                        std::to_string(package_.file_count));
  view_.SetFilesProgress(100);
  ReleaseWindowAndPort();
  view_.SetStatusText(Str(kStatusCompleted));
  last_end_ = RunEnd::Completed;
  view_.ShowMessage(Str(kMessageCompleted), Str(kCaptionSuccess));
}

void RunController::RestartTimerBoot(int milliseconds) {
  timer_boot_.SetEnabled(false);
  timer_boot_.SetInterval(milliseconds);
  timer_boot_.SetEnabled(true);
}

void RunController::ReleaseWindowAndPort() {
  view_.SetOpenEnabled(true);
  view_.SetBootCancelCaption(Str(kCaptionStart));
  link_.port().ClosePort();
  run_.run_active = false;
}

const PackageEntry& RunController::CurrentEntry() const {
  return package_.entries[static_cast<std::size_t>(run_.current_file)];
}

}  // namespace pkgflash::run
