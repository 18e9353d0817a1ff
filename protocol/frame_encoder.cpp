#include <algorithm>

#include "protocol/frame_codec.h"

namespace pkgflash::protocol {

std::uint16_t EncodeFrame(const PacketBuffer& packet, std::uint8_t* out) {
  // A length beyond the buffer is never a packet; reading stops at its end.
  const std::size_t length = std::min<std::size_t>(packet.length(), kPacketBufferSize);
  std::size_t n = 0;
  out[n++] = kFrameLead;
  out[n++] = kEsc;
  out[n++] = kGs;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = packet.bytes[i];
    if (b == kEsc) {
      out[n++] = kEsc;
      out[n++] = kFs;
    } else {
      out[n++] = b;
    }
  }
  out[n++] = kFrameTrail;
  return static_cast<std::uint16_t>(n);
}

}  // namespace pkgflash::protocol
