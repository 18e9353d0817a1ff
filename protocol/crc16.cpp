#include "protocol/boot_packet.h"

namespace pkgflash::protocol {

namespace {

// Bit by bit on purpose: a packet is at most 285 bytes, so a table buys nothing,
// and the image check runs once per entry.
std::uint16_t Crc16(const std::uint8_t* bytes, std::uint32_t count) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool low_bit = ((crc ^ byte) & 0x01) != 0;
      crc = static_cast<std::uint16_t>(crc >> 1);
      if (low_bit) crc = static_cast<std::uint16_t>(crc ^ 0xA001);
      byte = static_cast<std::uint8_t>(byte >> 1);
    }
  }
  return crc;
}

}  // namespace

std::uint16_t ComputeCrc16(const std::uint8_t* bytes, std::uint16_t count) { return Crc16(bytes, count); }

std::uint16_t ComputeImageCrc(const std::uint8_t* bytes, std::uint32_t count) { return Crc16(bytes, count); }

}  // namespace pkgflash::protocol
