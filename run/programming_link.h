#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "package/target_id.h"
#include "protocol/boot_packet.h"
#include "protocol/frame_codec.h"
#include "serial/port.h"

namespace pkgflash::run {

// One programming link: the port, the buffer in which requests are built, the
// buffer into which replies are decoded, and the receive state. The two
// buffers are apart so that a send never overwrites a reply still arriving
// (at 1200 baud a reply takes longer than the time between two probes). It is
// the only thing that opens, writes, reads and closes its port; each session
// owns one, so several links can drive several ports at once.
class ProgrammingLink {
 public:
  explicit ProgrammingLink(std::unique_ptr<serial::Port> port);

  serial::OpenResult Open(const std::string& port_name, const std::string& baud_text);
  void Close();
  bool IsOpen() const { return port_->IsOpen(); }
  // The port, for waiting on it with others (serial::WaitAnyReadable).
  serial::Port& port() { return *port_; }

  protocol::PacketBuffer& request() { return request_; }
  const protocol::PacketBuffer& request() const { return request_; }
  const protocol::PacketBuffer& reply() const { return reply_; }
  const protocol::FrameDecoder& decoder() const { return decoder_; }

  // Seals, frames and writes the request now in the request buffer. The frame
  // buffer comes from the heap for each send; without it nothing is sent.
  // Reports what the port did (a lost port included).
  serial::IoResult SendPacket(const TargetId& target_id);
  // Reads what has arrived (at most serial::kReadSize bytes) and feeds it
  // frame by frame as FeedFrames does. Reports what the port did: a lost
  // port is reported and nothing is fed.
  serial::IoResult ReadFrames(const std::function<bool(const protocol::PacketBuffer&)>& take,
                              bool* taken = nullptr);
  // Feeds one read; true when a frame completed and validated, its packet now
  // in the reply buffer. See protocol::FeedDecoder for `consumed`.
  bool FeedDecoder(const std::uint8_t* bytes, std::uint16_t count, std::uint16_t* consumed = nullptr);
  // Feeds one read frame by frame: `take` is called with each validated
  // packet in turn and returns true when it acts on it; the rest of the read
  // is then dropped. True when a packet was taken.
  bool FeedFrames(const std::uint8_t* bytes, std::uint16_t count,
                  const std::function<bool(const protocol::PacketBuffer&)>& take);
  void ResetDecoder();
  // Drops whatever has arrived and any frame half received: nothing that came
  // before a request is sent can be its reply. A lost port is left for the
  // write and the next read to report.
  void DiscardInput();
  // How long the line still takes for the last request (serial::Port::QueuedTime).
  std::chrono::microseconds QueuedTime() const { return port_->QueuedTime(); }
  // Frames that FeedFrames saw end with a bad CRC, length or signature.
  std::uint32_t damaged_frames() const { return damaged_frames_; }

 private:
  std::unique_ptr<serial::Port> port_;
  protocol::PacketBuffer request_;
  protocol::PacketBuffer reply_;
  protocol::FrameDecoder decoder_;
  std::uint32_t damaged_frames_ = 0;
};

}  // namespace pkgflash::run
