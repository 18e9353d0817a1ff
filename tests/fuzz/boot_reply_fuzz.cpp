// A reply of any length and command word, sealed as a bootloader seals it,
// framed, taken in by the tool's frame decoder in reads of a size the fuzzer
// chooses, and sorted by ReadReply. The receive buffer starts out full of an
// earlier, longer packet's bytes. Whatever the reply:
// - it comes through whole, and exactly once;
// - its sorting depends on its own `length` bytes alone, never on what an
//   earlier packet left in the buffer beyond them;
// - a kind belongs to its own command word, the kinds only revision 2 has say
//   revision 2, and no field is read from beyond the reply's length or set for
//   a kind that has no such field.
//
// Input: u16 length (26 + value % 260), one byte for the read size, then the
// packet from byte 8 on (target id, command word, fields), zero-padded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/boot_words.h"
#include "protocol/frame_codec.h"

namespace {

using namespace pkgflash::protocol;

constexpr std::size_t kLongestReceived = kPacketBufferSize - 1;  // the 286th byte gives a frame up

bool SameReply(const BootReply& a, const BootReply& b) {
  return a.kind == b.kind && a.revision == b.revision && a.names_block == b.names_block &&
         a.block == b.block && a.reason == b.reason && a.capabilities == b.capabilities;
}

std::uint16_t WordAt(const PacketBuffer& packet, std::size_t at) {
  return static_cast<std::uint16_t>(packet.bytes[at] | (packet.bytes[at + 1] << 8));
}

// The checks a reply's sorting must pass, from the table of reply words.
void CheckSorting(const PacketBuffer& packet, const BootReply& reply) {
  using Kind = BootReply::Kind;
  const std::uint16_t length = packet.length();
  const std::uint16_t command = packet.command();
  const bool carries_reason =
      reply.kind == Kind::BlockRefusal || reply.kind == Kind::CheckFailed || reply.kind == Kind::Check32Failed;
  const bool carries_block = carries_reason || (reply.kind == Kind::BlockAck && reply.names_block);
  switch (reply.kind) {
    case Kind::Other:
      if (command == kProbeReply || command == kBlockAck || command == kImageCheckPassed ||
          command == kImageCheck32Passed) {
        std::abort();
      }
      if ((command == kBlockRefusal || command == kImageCheckFailed || command == kImageCheck32Failed) &&
          length >= kRefusalLength) {
        std::abort();
      }
      break;
    case Kind::ProbeReply: {
      if (command != kProbeReply) std::abort();
      const bool marked = length >= kProbeReplyRev2Length &&
                          std::memcmp(packet.bytes.data() + BootPacket::kRevisionMark, kRevision2Mark, 4) == 0;
      if (reply.revision != (marked ? 2 : 1)) std::abort();
      const bool has_capabilities = marked && length >= kProbeReplyCapabilitiesLength;
      if (reply.capabilities != (has_capabilities ? WordAt(packet, BootPacket::kCapabilities) : 0)) std::abort();
      break;
    }
    case Kind::BlockAck:
      if (command != kBlockAck) std::abort();
      if (reply.names_block != (length >= kBlockAckRev2Length)) std::abort();
      break;
    case Kind::BlockRefusal:
      if (command != kBlockRefusal || length < kRefusalLength || reply.revision != 2) std::abort();
      if (reply.reason != WordAt(packet, BootPacket::kReason)) std::abort();
      break;
    case Kind::CheckPassed:
      if (command != kImageCheckPassed || reply.revision != 2) std::abort();
      break;
    case Kind::CheckFailed:
      if (command != kImageCheckFailed || length < kRefusalLength || reply.revision != 2) std::abort();
      if (reply.reason != WordAt(packet, BootPacket::kReason)) std::abort();
      break;
    case Kind::Check32Passed:
      if (command != kImageCheck32Passed || reply.revision != 2) std::abort();
      break;
    case Kind::Check32Failed:
      if (command != kImageCheck32Failed || length < kRefusalLength || reply.revision != 2) std::abort();
      if (reply.reason != WordAt(packet, BootPacket::kReason)) std::abort();
      break;
  }
  if (reply.kind != Kind::ProbeReply && reply.capabilities != 0) std::abort();
  if (reply.kind != Kind::ProbeReply && reply.kind != Kind::BlockAck && reply.kind != Kind::Other &&
      reply.revision != 2) {
    std::abort();
  }
  if (carries_block && reply.block != WordAt(packet, BootPacket::kBlock)) std::abort();
  if (!carries_block && reply.block != 0) std::abort();
  if (!carries_reason && reply.reason != 0) std::abort();
  if (reply.kind != Kind::BlockAck && reply.names_block) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  PacketBuffer sent;
  const std::size_t lengths = kLongestReceived - kHeaderLength + 1;
  const auto length = static_cast<std::uint16_t>(kHeaderLength + (data[0] | (data[1] << 8)) % lengths);
  const std::size_t read_size = 1 + data[2] % 64;
  const std::size_t body = std::min<std::size_t>(size - 3, length - BootPacket::kTargetId);
  std::memcpy(sent.bytes.data() + BootPacket::kTargetId, data + 3, body);
  sent.set_length(length);
  pkgflash::TargetId target;
  std::copy_n(sent.bytes.begin() + BootPacket::kTargetId, target.size(), target.begin());
  SealPacket(sent, target);

  std::uint8_t frame[kFrameBufferSize];
  const std::uint16_t frame_length = EncodeFrame(sent, frame);

  PacketBuffer received;
  received.bytes.fill(0xA5);  // an earlier packet's bytes
  received.set_length(static_cast<std::uint16_t>(kLongestReceived));
  FrameDecoder decoder;
  ResetDecoder(decoder);
  int accepted = 0;
  for (std::size_t at = 0; at < frame_length; at += read_size) {
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(read_size, frame_length - at));
    if (FeedDecoder(decoder, received, frame + at, count)) ++accepted;
  }
  if (accepted != 1) std::abort();
  // The check leaves the crc field 0; every other byte of the reply is as sent.
  sent.set_crc(0);
  if (!std::equal(sent.bytes.begin(), sent.bytes.begin() + length, received.bytes.begin())) std::abort();

  const BootReply reply = ReadReply(received);
  CheckSorting(received, reply);
  PacketBuffer other_tail = received;
  for (std::size_t i = length; i < other_tail.bytes.size(); ++i) other_tail.bytes[i] ^= 0xFF;
  if (!SameReply(reply, ReadReply(other_tail))) std::abort();
  return 0;
}
