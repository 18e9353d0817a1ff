#include "protocol/boot_packet.h"

#include <algorithm>

namespace pkgflash::protocol {

namespace {

// A length beyond the buffer is never a packet; the CRC never reads past its end.
std::uint16_t BytesCovered(const PacketBuffer& packet) {
  return static_cast<std::uint16_t>(
      std::min<std::size_t>(packet.length(), kPacketBufferSize));
}

}  // namespace

void SealPacket(PacketBuffer& packet, const TargetId& target_id) {
  std::copy(target_id.begin(), target_id.end(), packet.bytes.begin() + BootPacket::kTargetId);
  std::copy(BootSignature.begin(), BootSignature.end(),
            packet.bytes.begin() + BootPacket::kSignature);
  packet.set_crc(0);
  packet.set_crc(ComputeCrc16(packet.bytes.data(), BytesCovered(packet)));
}

bool ValidatePacket(PacketBuffer& packet) {
  const std::uint16_t length = packet.length();
  if (length < kHeaderLength) return false;
  // Only the frame decoder fills the buffer from the line, and it never hands
  // over more than 285 bytes; a longer length here cannot have been received.
  if (length > kPacketBufferSize) return false;
  const std::uint16_t received_crc = packet.crc();
  packet.set_crc(0);
  if (ComputeCrc16(packet.bytes.data(), length) != received_crc) return false;
  return std::equal(BootSignature.begin(), BootSignature.end(),
                    packet.bytes.begin() + BootPacket::kSignature);
}

}  // namespace pkgflash::protocol
