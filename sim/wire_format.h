#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/target_id.h"

// The controller's side of the line: the packet layout and framing as the
// bootloader in the product sees them. Kept apart from the tool's own code so
// that the simulated controller checks the tool instead of agreeing with it.
namespace pkgflash::sim {

inline constexpr std::uint8_t kLead = 0xFF;   // first and last byte of a frame, no meaning
inline constexpr std::uint8_t kEsc = 0x1B;
inline constexpr std::uint8_t kFs = 0x1C;     // ESC FS is a data byte 0x1B
inline constexpr std::uint8_t kGs = 0x1D;     // ESC GS starts a packet
inline constexpr std::size_t kMaxPacket = 285;  // the 286th stored byte gives a frame up

inline constexpr std::size_t kHeaderSize = 26;
inline constexpr std::size_t kWriteBlockSize = 284;
inline constexpr std::size_t kBlockBytes = 256;

inline constexpr std::size_t kOffsetLength = 0;
inline constexpr std::size_t kOffsetCrc = 2;
inline constexpr std::size_t kOffsetSignature = 4;
inline constexpr std::size_t kOffsetTarget = 8;
inline constexpr std::size_t kOffsetCommand = 24;
inline constexpr std::size_t kOffsetBlock = 26;
inline constexpr std::size_t kOffsetData = 28;

inline constexpr std::uint16_t kCommandProbe = 0x0000;
inline constexpr std::uint16_t kCommandWriteBlock = 0x0003;
inline constexpr std::uint16_t kCommandCheckImage = 0x0004;
inline constexpr std::uint16_t kReplyFlag = 0x8000;
inline constexpr std::uint16_t kRefusalFlag = 0x4000;
inline constexpr std::size_t kCheckImageSize = 32;
inline constexpr std::size_t kOffsetImageSize = 26;  // check image: u32
inline constexpr std::size_t kOffsetImageCrc = 30;   // check image: u16
// The 32-bit image check, of a bootloader that announces it: bit 0 of the
// u16 at 30 of a 32-byte probe reply.
inline constexpr std::uint16_t kCommandCheckImage32 = 0x0005;
inline constexpr std::size_t kCheckImage32Size = 34;
inline constexpr std::size_t kOffsetImageCrc32 = 30;  // check image 32: u32
inline constexpr std::uint16_t kCapabilityCheck32 = 0x0001;

// CRC-16/MODBUS (reflected polynomial 0xA001, start 0xFFFF, no final XOR).
std::uint16_t Crc16Modbus(const std::uint8_t* bytes, std::size_t count);

// CRC-32 (IEEE 802.3, reflected, start and final XOR 0xFFFFFFFF), zlib's.
std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count);

std::uint16_t ReadU16(const std::uint8_t* at);
std::uint32_t ReadU32(const std::uint8_t* at);
void WriteU16(std::uint8_t* at, std::uint16_t value);

// A sealed reply: the header with `command`, the block number after it when
// `with_block` is set (28 bytes then), then the bytes of `after` (revision
// 2's "BLK2" mark, or a refusal's reason). `spoil_crc` sends a checksum that
// is off by all its bits.
struct ReplyFields {
  TargetId target{};
  std::uint16_t command = 0;
  bool with_block = false;
  std::uint16_t block = 0;
  std::vector<std::uint8_t> after;
  bool spoil_crc = false;
};
std::vector<std::uint8_t> BuildReplyPacket(const ReplyFields& fields);

// FF ESC GS, the packet with each 0x1B sent as ESC FS, FF.
std::vector<std::uint8_t> EncodeWireFrame(const std::vector<std::uint8_t>& packet);

}  // namespace pkgflash::sim
