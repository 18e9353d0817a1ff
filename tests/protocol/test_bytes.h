#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/boot_packet.h"
#include "protocol/frame_codec.h"

namespace pkgflash::protocol::testing {

using Bytes = std::vector<std::uint8_t>;

// "1A 00 E3" -> {0x1A, 0x00, 0xE3}
inline Bytes Hex(std::string_view text) {
  Bytes out;
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
  };
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    i += 2;
  }
  return out;
}

inline Bytes Repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes PacketBytes(const PacketBuffer& packet) {
  return Bytes(packet.bytes.begin(), packet.bytes.begin() + packet.length());
}

// A sealed packet of `length` bytes with `command`; block and data stay zero
// unless the caller fills them through `packet` afterwards and seals again.
inline PacketBuffer Sealed(std::uint16_t length, std::uint16_t command, const TargetId& id = {}) {
  PacketBuffer packet;
  packet.set_length(length);
  packet.set_command(command);
  SealPacket(packet, id);
  return packet;
}

inline Bytes FrameOf(const PacketBuffer& packet) {
  Bytes out(kFrameBufferSize);
  out.resize(EncodeFrame(packet, out.data()));
  return out;
}

}  // namespace pkgflash::protocol::testing
