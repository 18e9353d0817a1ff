#pragma once

#include <cstdint>

#include "protocol/boot_packet.h"

namespace pkgflash::protocol {

inline constexpr std::uint8_t kFrameLead = 0xFF;
inline constexpr std::uint8_t kFrameTrail = 0xFF;
inline constexpr std::uint8_t kEsc = 0x1B;
inline constexpr std::uint8_t kFs = 0x1C;  // ESC FS stands for a data byte 0x1B
inline constexpr std::uint8_t kGs = 0x1D;  // ESC GS starts a packet
inline constexpr std::size_t kFrameBufferSize = 2048;

// Writes the frame of the packet in `packet` into `out` (room for 2 * length + 4
// bytes) and returns its length in bytes.
std::uint16_t EncodeFrame(const PacketBuffer& packet, std::uint8_t* out);

// The receive state machine; persists across reads. It owns no port and no
// buffer: frames' packet bytes go straight into the PacketBuffer it is fed with.
struct FrameDecoder {
  bool escape_pending = false;
  std::uint16_t position = 0;
  bool in_frame = false;
  std::uint16_t expected_length = 0;  // 0xFFFF while not yet read
  // Frames that reached their length, valid or not; never reset, so that a
  // caller can tell a damaged frame from one still arriving.
  std::uint32_t frames_ended = 0;
};

void ResetDecoder(FrameDecoder& decoder);

// Feeds one read's bytes; true when a frame completed within them and its packet
// validated. Bytes after the first completed frame are not examined; when
// `consumed` is given it receives how many bytes were taken (up to and with
// the frame's last byte, or all of them), so that the caller can feed the
// rest of the read to look at its next frame.
bool FeedDecoder(FrameDecoder& decoder, PacketBuffer& packet, const std::uint8_t* bytes,
                 std::uint16_t count, std::uint16_t* consumed = nullptr);

}  // namespace pkgflash::protocol
