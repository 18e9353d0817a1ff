#include "protocol/programming_link.h"

#include <memory>
#include <new>
#include <utility>

namespace pkgflash::protocol {

ProgrammingLink::ProgrammingLink(std::unique_ptr<serial::Port> port) : port_(std::move(port)) {}

void ProgrammingLink::SendPacket(const TargetId& target_id) {
  // Taken per send and released after the write; without memory the request is
  // simply not sent, and the caller's resend timing covers it.
  std::unique_ptr<std::uint8_t[]> frame(new (std::nothrow) std::uint8_t[kFrameBufferSize]);
  if (!frame) return;
  SealPacket(packet_, target_id);
  const std::uint16_t n = EncodeFrame(packet_, frame.get());
  port_->WriteAll(frame.get(), n);
}

bool ProgrammingLink::FeedDecoder(const std::uint8_t* bytes, std::uint16_t count) {
  return protocol::FeedDecoder(decoder_, packet_, bytes, count);
}

void ProgrammingLink::ResetDecoder() { protocol::ResetDecoder(decoder_); }

}  // namespace pkgflash::protocol
