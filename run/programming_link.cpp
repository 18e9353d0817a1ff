#include "run/programming_link.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <utility>

namespace pkgflash::run {

using protocol::PacketBuffer;

ProgrammingLink::ProgrammingLink(std::unique_ptr<serial::Port> port) : port_(std::move(port)) {}

serial::OpenResult ProgrammingLink::Open(const std::string& port_name, const std::string& baud_text) {
  return port_->OpenPort(port_name, baud_text);
}

void ProgrammingLink::Close() { port_->ClosePort(); }

serial::IoResult ProgrammingLink::ReadFrames(const std::function<bool(const PacketBuffer&)>& take, bool* taken) {
  std::array<std::uint8_t, serial::kReadSize> received;
  const serial::IoResult read = port_->ReadAvailable(received.data());
  bool took = false;
  if (!read.lost) {
    took = FeedFrames(received.data(), static_cast<std::uint16_t>(std::min(read.count, received.size())), take);
  }
  if (taken != nullptr) *taken = took;
  return read;
}

serial::IoResult ProgrammingLink::SendPacket(const TargetId& target_id) {
  // Taken per send and released after the write; without memory the request is
  // simply not sent, and the caller's resend timing covers it.
  std::unique_ptr<std::uint8_t[]> frame(new (std::nothrow) std::uint8_t[protocol::kFrameBufferSize]);
  if (!frame) return {};
  protocol::SealPacket(request_, target_id);
  const std::uint16_t n = protocol::EncodeFrame(request_, frame.get());
  return port_->WriteAll(frame.get(), n);
}

bool ProgrammingLink::FeedDecoder(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t* consumed) {
  return protocol::FeedDecoder(decoder_, reply_, bytes, count, consumed);
}

bool ProgrammingLink::FeedFrames(const std::uint8_t* bytes, std::uint16_t count,
                                 const std::function<bool(const PacketBuffer&)>& take) {
  // Every completed frame is looked at in order: an echo of the request or a
  // damaged frame ahead of the reply in the same read no longer hides it.
  while (count > 0) {
    std::uint16_t used = 0;
    const std::uint32_t ended = decoder_.frames_ended;
    const bool valid = FeedDecoder(bytes, count, &used);
    if (valid && take(reply_)) return true;
    if (!valid && decoder_.frames_ended != ended) ++damaged_frames_;
    bytes += used;
    count = static_cast<std::uint16_t>(count - used);
  }
  return false;
}

void ProgrammingLink::DiscardInput() {
  // Bounded: a line that never stops sending must not hold the run here.
  constexpr int kMostReads = 64;
  std::unique_ptr<std::uint8_t[]> dropped(new (std::nothrow) std::uint8_t[serial::kReadSize]);
  if (dropped) {
    for (int i = 0; i < kMostReads; ++i) {
      const serial::IoResult read = port_->ReadAvailable(dropped.get());
      if (read.lost || read.count == 0) break;
    }
  }
  ResetDecoder();
}

void ProgrammingLink::ResetDecoder() { protocol::ResetDecoder(decoder_); }

}  // namespace pkgflash::run
