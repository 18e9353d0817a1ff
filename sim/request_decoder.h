#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "sim/wire_format.h"

namespace pkgflash::sim {

// Takes frames out of the byte stream the controller receives. A frame opens at
// ESC GS (also inside an open frame, which it restarts), its packet ends after
// as many bytes as its first two bytes say (never before the second), and a
// frame still open at its 286th byte is given up. Unlike the tool's receiver it
// hands over every frame of a chunk, as a controller reading its UART would.
class RequestDecoder {
 public:
  // Called with the unescaped packet of each frame that completes; the bytes
  // stay valid only during the call.
  using PacketSink = std::function<void(const std::uint8_t* packet, std::size_t size)>;

  void Feed(const std::uint8_t* bytes, std::size_t count, const PacketSink& sink);
  void Reset();

 private:
  std::array<std::uint8_t, kMaxPacket + 1> packet_{};
  std::size_t stored_ = 0;
  bool open_ = false;
  bool after_esc_ = false;
};

}  // namespace pkgflash::sim
