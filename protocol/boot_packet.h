#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "package/target_id.h"

namespace pkgflash::protocol {

inline constexpr std::size_t kPacketBufferSize = 286;  // two more than the largest request
inline constexpr std::uint16_t kHeaderLength = 26;     // a probe is the header alone
inline constexpr std::uint16_t kWriteBlockLength = 284;
inline constexpr std::size_t kBlockSize = 256;

inline constexpr std::uint16_t BootCmdProbe = 0x0000;
inline constexpr std::uint16_t BootCmdWriteBlock = 0x0003;
inline constexpr std::uint16_t BootCmdCheckImage = 0x0004;  // revision 2
// Revision 2, only where the probe reply announces it: the image check with a 32-bit CRC.
inline constexpr std::uint16_t BootCmdCheckImage32 = 0x0005;
inline constexpr std::uint16_t BootReplyFlag = 0x8000;
// Revision 2: set together with BootReplyFlag, the bootloader refuses the request.
inline constexpr std::uint16_t BootRefusalFlag = 0x4000;
inline constexpr std::array<std::uint8_t, 4> BootSignature{0x42, 0x4F, 0x4F, 0x54};  // "BOOT"

// Byte offsets of the fields of a BootPacket; every integer is little-endian.
struct BootPacket {
  static constexpr std::size_t kLength = 0;      // u16
  static constexpr std::size_t kCrc = 2;         // u16, CRC-16/MODBUS with this field 0
  static constexpr std::size_t kSignature = 4;   // 4 bytes "BOOT"
  static constexpr std::size_t kTargetId = 8;    // 16 bytes
  static constexpr std::size_t kCommand = 24;    // u16
  static constexpr std::size_t kBlock = 26;      // u16, write-block only
  static constexpr std::size_t kData = 28;       // 256 bytes, write-block only
  // Revision 2 fields, after the header.
  static constexpr std::size_t kRevisionMark = 26;  // probe reply: 4 bytes "BLK2"
  static constexpr std::size_t kReason = 28;        // refusal: u16
  static constexpr std::size_t kImageSize = 26;     // image check request: u32
  static constexpr std::size_t kImageCrc = 30;      // image check request: u16; 32-bit check: u32
  static constexpr std::size_t kCapabilities = 30;  // probe reply of 32 bytes: u16 bits
};

// The buffer in which every request is built and every reply lands.
class PacketBuffer {
 public:
  std::array<std::uint8_t, kPacketBufferSize> bytes{};

  std::uint16_t length() const { return Get16(BootPacket::kLength); }
  void set_length(std::uint16_t v) { Set16(BootPacket::kLength, v); }
  std::uint16_t crc() const { return Get16(BootPacket::kCrc); }
  void set_crc(std::uint16_t v) { Set16(BootPacket::kCrc, v); }
  std::uint16_t command() const { return Get16(BootPacket::kCommand); }
  void set_command(std::uint16_t v) { Set16(BootPacket::kCommand, v); }
  std::uint16_t block() const { return Get16(BootPacket::kBlock); }
  void set_block(std::uint16_t v) { Set16(BootPacket::kBlock, v); }
  std::uint8_t* data() { return bytes.data() + BootPacket::kData; }
  const std::uint8_t* data() const { return bytes.data() + BootPacket::kData; }

 private:
  std::uint16_t Get16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
  }
  void Set16(std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
};

// CRC-16/MODBUS, bit by bit; 0xFFFF for no bytes.
std::uint16_t ComputeCrc16(const std::uint8_t* bytes, std::uint16_t count);
// The same CRC over a whole image, which may be longer than a packet.
std::uint16_t ComputeImageCrc(const std::uint8_t* bytes, std::uint32_t count);

// CRC-32 as zlib computes it (IEEE 802.3, reflected, initial value and final
// XOR 0xFFFFFFFF) over a whole image; 0 for no bytes.
std::uint32_t ComputeImageCrc32(const std::uint8_t* bytes, std::uint32_t count);

// Completes the request in `packet`: target id, signature, CRC over `length` bytes.
void SealPacket(PacketBuffer& packet, const TargetId& target_id);

// True when the packet in `packet` is acceptable (length >= 26, CRC, "BOOT").
// Leaves the crc field 0, as the check computes over it.
bool ValidatePacket(PacketBuffer& packet);

}  // namespace pkgflash::protocol
