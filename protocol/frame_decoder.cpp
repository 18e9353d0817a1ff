#include "protocol/frame_codec.h"

namespace pkgflash::protocol {

namespace {

// 0xFFFF stands for "the packet's length has not been read yet".
constexpr std::uint16_t kLengthUnread = 0xFFFF;

void CloseFrame(FrameDecoder& decoder) {
  decoder.in_frame = false;
  decoder.position = 0;
  decoder.expected_length = kLengthUnread;
}

void Store(FrameDecoder& decoder, PacketBuffer& packet, std::uint8_t b) {
  packet.bytes[decoder.position] = b;
  ++decoder.position;
}

// The four states are the combinations of in_frame and escape_pending.
void ActOnByte(FrameDecoder& decoder, PacketBuffer& packet, std::uint8_t b) {
  if (decoder.escape_pending) {
    decoder.escape_pending = false;
    if (b == kFs) {
      if (decoder.in_frame) Store(decoder, packet, kEsc);
    } else if (b == kGs) {
      // A new frame begins; an open one is discarded.
      decoder.in_frame = true;
      decoder.position = 0;
      decoder.expected_length = kLengthUnread;
    }
    // ESC followed by anything else: both bytes are dropped.
  } else if (b == kEsc) {
    decoder.escape_pending = true;
  } else if (decoder.in_frame) {
    Store(decoder, packet, b);
  }
}

}  // namespace

void ResetDecoder(FrameDecoder& decoder) {
  decoder.escape_pending = false;
  decoder.in_frame = false;
  decoder.position = 0;
  decoder.expected_length = 0;
}

bool FeedDecoder(FrameDecoder& decoder, PacketBuffer& packet, const std::uint8_t* bytes,
                 std::uint16_t count, std::uint16_t* consumed) {
  if (consumed != nullptr) *consumed = count;
  for (std::uint16_t i = 0; i < count; ++i) {
    ActOnByte(decoder, packet, bytes[i]);
    // The buffer holds 286 bytes: a frame that reaches its end cannot complete.
    if (decoder.position >= kPacketBufferSize) CloseFrame(decoder);
    if (decoder.in_frame && decoder.position >= 2 && decoder.expected_length == kLengthUnread) {
      decoder.expected_length = packet.length();
    }
    if (decoder.in_frame && decoder.position >= decoder.expected_length) {
      CloseFrame(decoder);
      ++decoder.frames_ended;
      if (consumed != nullptr) *consumed = static_cast<std::uint16_t>(i + 1);
      return ValidatePacket(packet);
    }
  }
  return false;
}

}  // namespace pkgflash::protocol
