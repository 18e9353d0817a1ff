#pragma once

#include <cstdint>
#include <memory>

#include "protocol/boot_packet.h"
#include "protocol/frame_codec.h"
#include "serial/port.h"

namespace pkgflash::protocol {

// One programming link: the port, the packet buffer in which requests are built
// and replies land, and the receive state. The window owns exactly one; several
// links can drive several ports at once.
class ProgrammingLink {
 public:
  explicit ProgrammingLink(std::unique_ptr<serial::Port> port);

  serial::Port& port() { return *port_; }
  PacketBuffer& packet() { return packet_; }
  const PacketBuffer& packet() const { return packet_; }
  const FrameDecoder& decoder() const { return decoder_; }

  // Seals, frames and writes the request now in the packet buffer. The frame
  // buffer comes from the heap for each send; without it nothing is sent.
  void SendPacket(const TargetId& target_id);
  bool FeedDecoder(const std::uint8_t* bytes, std::uint16_t count);
  void ResetDecoder();

 private:
  std::unique_ptr<serial::Port> port_;
  PacketBuffer packet_;
  FrameDecoder decoder_;
};

}  // namespace pkgflash::protocol
