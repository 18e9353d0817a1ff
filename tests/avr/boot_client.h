#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pkgflash::tests::avr {

using Bytes = std::vector<std::uint8_t>;
using Id = std::vector<std::uint8_t>;  // 16 bytes

Id IdOf(const std::string& text);  // zero-padded to 16 bytes

// Packets and frames as the tool sends them, built here independently of the
// tool's own code so that the bootloader is checked against the wire format.
std::uint16_t Crc16Modbus(const Bytes& bytes);
Bytes ProbePacket(const Id& id);
Bytes WriteBlockPacket(const Id& id, std::uint16_t block, const Bytes& data256);
// The image check of revision 2: the image's size and the CRC of its bytes.
Bytes CheckImagePacket(const Id& id, std::uint32_t size, std::uint16_t crc);
Bytes Frame(const Bytes& packet);

// Reply words of revision 2 beyond the probe's and the acknowledgement's.
constexpr std::uint16_t kRefusedBlock = 0xC003;
constexpr std::uint16_t kImageChecked = 0x8004;
constexpr std::uint16_t kImageRefused = 0xC004;
// Reasons of a refusal.
enum Refusal : std::uint16_t { kReadBack = 1, kOutside = 2, kNotNext = 3, kImageDiffers = 4 };

struct Reply {
  bool valid = false;  // length, CRC and "BOOT" hold
  Bytes packet;
  std::uint16_t Word(std::size_t at) const {
    return packet.size() >= at + 2 ? static_cast<std::uint16_t>(packet[at] | (packet[at + 1] << 8))
                                   : 0xFFFF;
  }
  std::uint16_t command() const { return Word(24); }
  std::uint16_t block() const { return Word(26); }   // acknowledgement, refusal
  std::uint16_t reason() const { return Word(28); }  // refusal
};

// A client on the pseudo-terminal of the simulated product.
class BootClient {
 public:
  ~BootClient();
  bool Open(const std::string& path, unsigned baud, std::string& error);
  void Send(const Bytes& frame);
  // The next frame from the line within `limit`, valid or not.
  std::optional<Reply> Receive(std::chrono::milliseconds limit);
  // Sends a frame and waits for the reply, as the tool does. The default
  // bound leaves room for a loaded machine that delays the simulation.
  std::optional<Reply> Exchange(const Bytes& frame,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

 private:
  int fd_ = -1;
  bool escape_ = false;
  bool in_frame_ = false;
  Bytes packet_;
};

}  // namespace pkgflash::tests::avr
