#pragma once

// The requests the tool sends and the replies it reads, in both revisions of
// the bootloader protocol. Revision 1 knows the probe and the write-block
// request and answers with header-only (or padded) replies; revision 2 says so
// in its probe reply, names the block in its acknowledgements, refuses blocks
// it cannot take, and checks the whole image.

#include <cstdint>

#include "protocol/boot_packet.h"

namespace pkgflash::protocol {

inline constexpr std::uint16_t kProbeReplyRev2Length = 30;
// A revision-2 probe reply that also carries its capability bits at 30.
inline constexpr std::uint16_t kProbeReplyCapabilitiesLength = 32;
inline constexpr std::uint16_t kBlockAckRev2Length = 28;
inline constexpr std::uint16_t kRefusalLength = 30;
inline constexpr std::uint16_t kCheckImageLength = 32;
inline constexpr std::uint16_t kCheckImage32Length = 34;
// Capability bit: the bootloader answers the 32-bit image check (0x0005).
inline constexpr std::uint16_t kCapabilityCheck32 = 0x0001;
inline constexpr std::uint8_t kRevision2Mark[4] = {'B', 'L', 'K', '2'};

inline constexpr std::uint16_t kProbeReply = BootCmdProbe | BootReplyFlag;               // 0x8000
inline constexpr std::uint16_t kBlockAck = BootCmdWriteBlock | BootReplyFlag;            // 0x8003
inline constexpr std::uint16_t kBlockRefusal = kBlockAck | BootRefusalFlag;              // 0xC003
inline constexpr std::uint16_t kImageCheckPassed = BootCmdCheckImage | BootReplyFlag;    // 0x8004
inline constexpr std::uint16_t kImageCheckFailed = kImageCheckPassed | BootRefusalFlag;  // 0xC004
inline constexpr std::uint16_t kImageCheck32Passed = BootCmdCheckImage32 | BootReplyFlag;    // 0x8005
inline constexpr std::uint16_t kImageCheck32Failed = kImageCheck32Passed | BootRefusalFlag;  // 0xC005

// Why a revision-2 bootloader refused a block or an image check.
enum class RefusalReason : std::uint16_t {
  ReadBackDiffers = 1,   // the flash read back differs from the block
  OutsideApplication = 2,  // the block lies outside the application area
  NotNextBlock = 3,      // the block is not the next one expected
  ImageDiffers = 4,      // the image check: the flash's CRC differs
};

// The fields of a request, set in `packet`; SendPacket seals it.
void BuildProbe(PacketBuffer& packet);
// Block number `block` with `count` (at most 256) image bytes; the rest of the
// data field is `fill`.
void BuildWriteBlock(PacketBuffer& packet, std::uint16_t block, const std::uint8_t* bytes,
                     std::size_t count, std::uint8_t fill);
void BuildCheckImage(PacketBuffer& packet, std::uint32_t image_size, std::uint16_t image_crc);
void BuildCheckImage32(PacketBuffer& packet, std::uint32_t image_size, std::uint32_t image_crc32);

// A validated reply as the run reads it. Only the words and lengths of the
// revision the kind belongs to are recognised; everything else is Other.
struct BootReply {
  enum class Kind {
    Other,
    ProbeReply,     // revision: 2 when it carries the "BLK2" mark, else 1;
                    // capabilities only in a revision-2 reply of 32 bytes or more
    BlockAck,       // names_block in revision-2 form (length 28 or more)
    BlockRefusal,   // block and reason
    CheckPassed,
    CheckFailed,    // reason
    Check32Passed,
    Check32Failed,  // reason
  };
  Kind kind = Kind::Other;
  int revision = 1;
  bool names_block = false;
  std::uint16_t block = 0;
  std::uint16_t reason = 0;
  std::uint16_t capabilities = 0;
  // The controller the reply comes from: a bootloader puts its own id there.
  TargetId target_id{};
};

BootReply ReadReply(const PacketBuffer& packet);

}  // namespace pkgflash::protocol
