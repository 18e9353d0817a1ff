#include "protocol/programming_link.h"

#include <memory>
#include <new>
#include <utility>

namespace pkgflash::protocol {

ProgrammingLink::ProgrammingLink(std::unique_ptr<serial::Port> port) : port_(std::move(port)) {}

serial::IoResult ProgrammingLink::SendPacket(const TargetId& target_id) {
  // Taken per send and released after the write; without memory the request is
  // simply not sent, and the caller's resend timing covers it.
  std::unique_ptr<std::uint8_t[]> frame(new (std::nothrow) std::uint8_t[kFrameBufferSize]);
  if (!frame) return {};
  SealPacket(request_, target_id);
  const std::uint16_t n = EncodeFrame(request_, frame.get());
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
    const bool valid = FeedDecoder(bytes, count, &used);
    if (valid && take(reply_)) return true;
    bytes += used;
    count = static_cast<std::uint16_t>(count - used);
  }
  return false;
}

void ProgrammingLink::ResetDecoder() { protocol::ResetDecoder(decoder_); }

}  // namespace pkgflash::protocol
