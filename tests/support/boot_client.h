#pragma once

// A client of the bootloader written from the protocol's description alone,
// for both revisions. It shares no code with the tool's protocol library, so
// that the simulated product, the reference bootloader and the tool are each
// checked against the wire format and not against one encoder.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace boot_client {

using Bytes = std::vector<std::uint8_t>;
using Id = std::array<std::uint8_t, 16>;

// Reply words beyond the probe's (0x8000) and the acknowledgement's (0x8003).
constexpr std::uint16_t kRefusedBlock = 0xC003;
constexpr std::uint16_t kImageChecked = 0x8004;
constexpr std::uint16_t kImageRefused = 0xC004;
// Reasons of a refusal.
enum Refusal : std::uint16_t { kReadBack = 1, kOutside = 2, kNotNext = 3, kImageDiffers = 4 };

// CRC-16/MODBUS.
std::uint16_t Crc(const std::uint8_t* bytes, std::size_t count);
inline std::uint16_t Crc16Modbus(const Bytes& bytes) { return Crc(bytes.data(), bytes.size()); }

inline void Put16(Bytes& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v & 0xFF);
  p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint16_t Get16(const Bytes& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

// `text` zero-padded (or cut) to 16 bytes.
Id IdOf(const std::string& text);

// length, crc, "BOOT", target id, command, zeros to `length`; not sealed.
// A length below the header's cuts the header short.
Bytes Packet(const Id& id, std::uint16_t command, std::size_t length);
// Sets the CRC over the packet as it is (the length field is left alone).
Bytes Seal(Bytes packet);

// Requests as a tool sends them, sealed.
Bytes ProbePacket(const Id& id);
// `data` is cut or padded with zeros to 256 bytes.
Bytes WriteBlockPacket(const Id& id, std::uint16_t block, const Bytes& data);
// Revision 2: the image's size and the CRC of its bytes.
Bytes CheckImagePacket(const Id& id, std::uint32_t size, std::uint16_t crc);
Bytes Frame(const Bytes& packet);

// Length, CRC and "BOOT" hold.
bool Valid(const Bytes& packet);

struct Reply {
  bool valid = false;
  Bytes packet;
  std::uint16_t Word(std::size_t at) const {
    return packet.size() >= at + 2 ? Get16(packet, at) : 0xFFFF;
  }
  std::uint16_t command() const { return Word(24); }
  std::uint16_t block() const { return Word(26); }   // acknowledgement, refusal
  std::uint16_t reason() const { return Word(28); }  // refusal
};

// Receives frames as a tool's receiver does, but keeps every completed
// packet (valid or not) so that a test sees all that came. A frame that
// grows past the longest packet is dropped.
class Reader {
 public:
  void Feed(const std::uint8_t* bytes, std::size_t count);
  void Feed(const Bytes& bytes) { Feed(bytes.data(), bytes.size()); }

  std::vector<Bytes> packets;

 private:
  void Store(std::uint8_t b);
  Bytes packet_;
  bool open_ = false;
  bool escape_ = false;
};

// The tool's side of a serial line (a pseudo-terminal), opened the way the
// tool opens its port: exclusive, raw, non-blocking.
class PortClient {
 public:
  PortClient() = default;
  // Opens `path` at once; ok() tells whether it worked.
  explicit PortClient(const std::string& path);
  ~PortClient();
  PortClient(const PortClient&) = delete;
  PortClient& operator=(const PortClient&) = delete;

  // `baud` 0 leaves the line's rate as it is; the error names the path or
  // the call and the system's reason.
  bool Open(const std::string& path, unsigned baud, std::string& error);
  void Close();
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const Bytes& bytes);
  // Reads until `reader` holds `packets` packets or `limit` has passed;
  // false then, or when the other side has gone.
  bool Await(Reader& reader, std::size_t packets, std::chrono::milliseconds limit);
  // The next frame from the line within `limit`, valid or not.
  std::optional<Reply> Receive(std::chrono::milliseconds limit);
  // Sends a frame and waits for the next reply. The default bound leaves
  // room for a loaded machine that delays the simulation.
  std::optional<Reply> Exchange(const Bytes& frame,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

  std::size_t bytes_read = 0;

 private:
  int fd_ = -1;
  Reader reader_;  // Receive's
  std::size_t received_ = 0;
};

}  // namespace boot_client
