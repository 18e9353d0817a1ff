/*
 * Puts request fields into a PacketBuffer and reads the fields of a reply out of one. Each builder
 * sets only the length, the command and its own fields, leaving target id, signature and CRC to
 * the sealing step that follows. ReadReply maps a validated packet's command word and length onto
 * a BootReply, keeping the revision-1 defaults where revision-2 fields are absent.
 */
#include "protocol/boot_words.h"

#include <algorithm>
#include <cstring>

namespace pkgflash::protocol {

namespace {

// Little-endian, low byte first: 0x12345678 is stored as 78 56 34 12.
void Set32(PacketBuffer& packet, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) packet.bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t Get16(const PacketBuffer& packet, std::size_t at) {
  return static_cast<std::uint16_t>(packet.bytes[at] | (packet.bytes[at + 1] << 8));
}

}  // namespace

void BuildProbe(PacketBuffer& packet) {
  packet.set_length(kHeaderLength);
  packet.set_command(BootCmdProbe);
}

void BuildWriteBlock(PacketBuffer& packet, std::uint16_t block, const std::uint8_t* bytes,
                     std::size_t count, std::uint8_t fill) {
  // Clamped to one data field: a final block of 100 bytes copies those and sets the other 156 to
  // `fill`. The copy is skipped for a count of 0, so `bytes` may then be null.
  count = std::min(count, kBlockSize);
  packet.set_length(kWriteBlockLength);
  packet.set_command(BootCmdWriteBlock);
  packet.set_block(block);
  if (count > 0) std::memcpy(packet.data(), bytes, count);
  std::memset(packet.data() + count, fill, kBlockSize - count);
}

void BuildCheckImage(PacketBuffer& packet, std::uint32_t image_size, std::uint16_t image_crc) {
  packet.set_length(kCheckImageLength);
  packet.set_command(BootCmdCheckImage);
  Set32(packet, BootPacket::kImageSize, image_size);
  // The 16-bit CRC fills bytes 30 and 31, hence the 32-byte length; the 32-bit form ends at 34.
  packet.bytes[BootPacket::kImageCrc] = static_cast<std::uint8_t>(image_crc & 0xFF);
  packet.bytes[BootPacket::kImageCrc + 1] = static_cast<std::uint8_t>(image_crc >> 8);
}

void BuildCheckImage32(PacketBuffer& packet, std::uint32_t image_size, std::uint32_t image_crc32) {
  packet.set_length(kCheckImage32Length);
  packet.set_command(BootCmdCheckImage32);
  Set32(packet, BootPacket::kImageSize, image_size);
  Set32(packet, BootPacket::kImageCrc, image_crc32);
}

BootReply ReadReply(const PacketBuffer& packet) {
  BootReply reply;
  const std::uint16_t length = packet.length();
  // The sender's id is copied for every command, Other included.
  std::copy_n(packet.bytes.begin() + BootPacket::kTargetId, reply.target_id.size(), reply.target_id.begin());
  switch (packet.command()) {
    case kProbeReply:
      reply.kind = BootReply::Kind::ProbeReply;
      // A 30-byte reply with the BLK2 mark is revision 2 with capabilities 0. A reply without the
      // mark stays revision 1, whatever its length.
      if (length >= kProbeReplyRev2Length &&
          std::equal(std::begin(kRevision2Mark), std::end(kRevision2Mark),
                     packet.bytes.begin() + BootPacket::kRevisionMark)) {
        reply.revision = 2;
        // A 30-byte reply has no capabilities; only a longer one carries them.
        if (length >= kProbeReplyCapabilitiesLength) {
          reply.capabilities = Get16(packet, BootPacket::kCapabilities);
        }
      }
      break;
    case kBlockAck:
      reply.kind = BootReply::Kind::BlockAck;
      if (length >= kBlockAckRev2Length) {
        reply.names_block = true;
        reply.block = packet.block();
      }
      break;
    case kBlockRefusal:
      // A refusal shorter than 30 bytes has no room for its reason and is left as Other, as are
      // short failed checks below.
      if (length < kRefusalLength) break;
      reply.kind = BootReply::Kind::BlockRefusal;
      reply.revision = 2;
      reply.block = packet.block();
      reply.reason = Get16(packet, BootPacket::kReason);
      break;
    case kImageCheckPassed:
      reply.kind = BootReply::Kind::CheckPassed;
      reply.revision = 2;
      break;
    case kImageCheckFailed:
      if (length < kRefusalLength) break;
      reply.kind = BootReply::Kind::CheckFailed;
      reply.revision = 2;
      reply.block = packet.block();
      reply.reason = Get16(packet, BootPacket::kReason);
      break;
    case kImageCheck32Passed:
      reply.kind = BootReply::Kind::Check32Passed;
      reply.revision = 2;
      break;
    case kImageCheck32Failed:
      if (length < kRefusalLength) break;
      reply.kind = BootReply::Kind::Check32Failed;
      reply.revision = 2;
      reply.block = packet.block();
      reply.reason = Get16(packet, BootPacket::kReason);
      break;
    default:
      break;
  }
  return reply;
}

}  // namespace pkgflash::protocol
