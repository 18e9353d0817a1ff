/*
 * Builds what the simulated bootloader sends back. BuildReplyPacket lays out a reply with
 * little-endian fields and seals it with a CRC-16/MODBUS. EncodeWireFrame then wraps it as FF ESC
 * GS, the escaped packet, FF. Crc32 runs zlib's CRC over large images, and ReadU16/ReadU32 decode
 * fields written little-endian.
 */
#include "sim/wire_format.h"

#include <zlib.h>

#include <algorithm>

namespace pkgflash::sim {

std::uint16_t Crc16Modbus(const std::uint8_t* bytes, std::size_t count) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      const bool low = (crc & 1U) != 0;
      crc = static_cast<std::uint16_t>(crc >> 1);
      // Shifts right and folds in the reflected polynomial whenever the bit shifted out was 1.
      if (low) crc = static_cast<std::uint16_t>(crc ^ 0xA001);
    }
  }
  return crc;
}

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib counts in uInt: a longer flash goes in pieces.
  while (count > 0) {
    // Each piece is at most 2^30 bytes, so it fits zlib's uInt length, and each call carries on
    // from the running CRC.
    const std::size_t piece = std::min<std::size_t>(count, 1U << 30);
    crc = crc32(crc, bytes, static_cast<uInt>(piece));
    bytes += piece;
    count -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

std::uint16_t ReadU16(const std::uint8_t* at) {
  // Little-endian: the bytes 34 12 give 0x1234.
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t ReadU32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(ReadU16(at)) | (static_cast<std::uint32_t>(ReadU16(at + 2)) << 16);
}

void WriteU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

std::vector<std::uint8_t> BuildReplyPacket(const ReplyFields& fields) {
  std::vector<std::uint8_t> packet(fields.with_block ? kHeaderSize + 2 : kHeaderSize, 0);
  packet.insert(packet.end(), fields.after.begin(), fields.after.end());
  // The length counts the whole packet with `after` included: a 28-byte header with block plus a
  // 4-byte mark gives 32.
  WriteU16(&packet[kOffsetLength], static_cast<std::uint16_t>(packet.size()));
  static constexpr std::uint8_t kBoot[] = {'B', 'O', 'O', 'T'};
  std::copy(std::begin(kBoot), std::end(kBoot), packet.begin() + kOffsetSignature);
  std::copy(fields.target.begin(), fields.target.end(), packet.begin() + kOffsetTarget);
  WriteU16(&packet[kOffsetCommand], fields.command);
  if (fields.with_block) WriteU16(&packet[kOffsetBlock], fields.block);
  // The sum covers the packet while its CRC field still holds the zeros it was made with. Zeroing
  // those two bytes and summing again gives the same value.
  std::uint16_t crc = Crc16Modbus(packet.data(), packet.size());
  if (fields.spoil_crc) crc = static_cast<std::uint16_t>(~crc);
  WriteU16(&packet[kOffsetCrc], crc);
  return packet;
}

std::vector<std::uint8_t> EncodeWireFrame(const std::vector<std::uint8_t>& packet) {
  std::vector<std::uint8_t> frame;
  frame.reserve(packet.size() * 2 + 4);
  frame.push_back(kLead);
  frame.push_back(kEsc);
  frame.push_back(kGs);
  for (std::uint8_t byte : packet) {
    // Only ESC is escaped; FF and GS inside the packet are sent as they are.
    if (byte == kEsc) {
      frame.push_back(kEsc);
      frame.push_back(kFs);
    } else {
      frame.push_back(byte);
    }
  }
  frame.push_back(kLead);
  return frame;
}

}  // namespace pkgflash::sim
