// The frame decoder fed a byte stream cut into reads at points the fuzzer
// chooses. A model of the receiver, written from the wire format, runs beside
// it: after every read both must agree on the verdict, the decoder must never
// hold a position at or past the buffer's end, and the packet buffer must hold
// exactly the bytes the model stored (the buffer itself is a heap block of its
// own size, so a store past it is a sanitizer report). An accepted packet's
// sorting as a reply must not depend on what earlier frames left beyond its
// length.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "protocol/boot_words.h"
#include "protocol/frame_codec.h"

namespace {

using namespace pkgflash::protocol;

constexpr std::size_t kBuffer = 286;

std::uint16_t Crc(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                      : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

struct Model {
  std::array<std::uint8_t, kBuffer> bytes{};
  bool esc = false;
  bool open = false;
  std::size_t stored = 0;

  std::size_t Length() const { return bytes[0] | (bytes[1] << 8); }

  // A completed frame's verdict: a whole header, the CRC over `length` bytes
  // with its own field zero, and the signature. The check zeroes the field.
  bool Verdict() {
    const std::size_t length = Length();
    if (length < 26 || length > kBuffer) return false;
    const std::uint16_t sent = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
    bytes[2] = bytes[3] = 0;
    return Crc(bytes.data(), length) == sent && bytes[4] == 'B' && bytes[5] == 'O' &&
           bytes[6] == 'O' && bytes[7] == 'T';
  }

  // Returns 0 while no frame completed, 1 or 2 (refused, accepted) when one did.
  int Take(std::uint8_t b) {
    if (esc) {
      esc = false;
      if (b == 0x1D) {
        open = true;
        stored = 0;
        return 0;
      }
      if (b != 0x1C || !open) return 0;
      b = 0x1B;
    } else if (b == 0x1B) {
      esc = true;
      return 0;
    } else if (!open) {
      return 0;
    }
    bytes[stored++] = b;
    if (stored == kBuffer) {
      open = false;
      stored = 0;
      return 0;
    }
    if (stored >= 2 && stored >= Length()) {
      open = false;
      stored = 0;
      return Verdict() ? 2 : 1;
    }
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto packet = std::make_unique<PacketBuffer>();
  static_assert(sizeof(PacketBuffer) == kBuffer);
  FrameDecoder decoder;
  Model model;
  while (input.remaining_bytes() > 0) {
    // Read sizes come from the input's end, the stream from its front. A read
    // returns at most 1024 bytes.
    const auto cut = input.ConsumeIntegralInRange<std::uint16_t>(0, 1024);
    if (input.ConsumeBool()) {  // a new image begins
      ResetDecoder(decoder);
      model.esc = model.open = false;
      model.stored = 0;
    }
    const std::vector<std::uint8_t> chunk = input.ConsumeBytes<std::uint8_t>(cut);
    const bool accepted = FeedDecoder(decoder, *packet, chunk.data(),
                                      static_cast<std::uint16_t>(chunk.size()));
    bool model_accepted = false;
    for (std::uint8_t b : chunk) {
      const int outcome = model.Take(b);
      if (outcome != 0) {
        model_accepted = outcome == 2;
        break;  // the rest of a read is not examined
      }
    }
    if (accepted != model_accepted) std::abort();
    if (accepted) {
      PacketBuffer other_tail = *packet;
      for (std::size_t i = packet->length(); i < kBuffer; ++i) other_tail.bytes[i] ^= 0xFF;
      const BootReply reply = ReadReply(*packet);
      const BootReply again = ReadReply(other_tail);
      if (reply.kind != again.kind || reply.revision != again.revision ||
          reply.names_block != again.names_block || reply.block != again.block ||
          reply.reason != again.reason) {
        std::abort();
      }
    }
    if (decoder.position >= kBuffer || decoder.position != model.stored) std::abort();
    if (decoder.in_frame != model.open || decoder.escape_pending != model.esc) std::abort();
    if (packet->bytes != model.bytes) std::abort();
  }
  return 0;
}
