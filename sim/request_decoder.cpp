/*
 * Takes packets out of an ESC-escaped byte stream one byte at a time. The frame state persists
 * between Feed calls, so a frame may span several chunks; Reset drops a partly received frame.
 */
#include "sim/request_decoder.h"

namespace pkgflash::sim {

void RequestDecoder::Reset() {
  stored_ = 0;
  open_ = false;
  after_esc_ = false;
}

void RequestDecoder::Feed(const std::uint8_t* bytes, std::size_t count, const PacketSink& sink) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = bytes[i];
    bool store = false;
    std::uint8_t value = byte;
    if (after_esc_) {
      after_esc_ = false;
      if (byte == kGs) {
        open_ = true;
        stored_ = 0;
      } else if (byte == kFs && open_) {
        store = true;
        value = kEsc;
      }
      // ESC followed by anything else: both bytes are dropped.
    } else if (byte == kEsc) {
      after_esc_ = true;
    } else if (open_) {
      store = true;
    }
    if (!store) continue;

    packet_[stored_++] = value;
    // packet_ has kMaxPacket + 1 slots, so the byte that overflows still fits before the frame is
    // given up.
    if (stored_ > kMaxPacket) {
      open_ = false;
      stored_ = 0;
      continue;
    }
    // The length word is read once two bytes are stored. A length of 6 completes at the sixth
    // byte, and a length below 2 completes at the second.
    if (stored_ >= 2 && stored_ >= ReadU16(packet_.data())) {
      // State is cleared before the sink runs, so the next byte starts fresh whatever the sink
      // does.
      open_ = false;
      const std::size_t size = stored_;
      stored_ = 0;
      sink(packet_.data(), size);
    }
  }
}

}  // namespace pkgflash::sim
