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
Bytes Frame(const Bytes& packet);

struct Reply {
  bool valid = false;  // length, CRC and "BOOT" hold
  Bytes packet;
  std::uint16_t command() const { return static_cast<std::uint16_t>(packet[24] | (packet[25] << 8)); }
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
