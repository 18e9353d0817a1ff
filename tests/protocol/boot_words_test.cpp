// The revision-2 words against byte vectors worked out by hand from the
// protocol's description (CRC-16/MODBUS computed apart from this code).
#include "protocol/boot_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "tests/protocol/test_bytes.h"

namespace pkgflash::protocol {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Repeat;
using testing::operator+;

// The 16 zero bytes of a default TargetId, which sealing writes at bytes 8 to 23, between the
// signature and the command word.
const Bytes kZeroId = Repeat(0, 16);

// Copies raw bytes to the front of a fresh buffer without sealing or checking them, so a vector's
// own length and CRC fields reach ReadReply exactly as written; the vector must fit the buffer.
PacketBuffer FromBytes(const Bytes& bytes) {
  PacketBuffer packet;
  std::copy(bytes.begin(), bytes.end(), packet.bytes.begin());
  return packet;
}

// The image repeats 0..255 over 1000 bytes. After command word 4 the request carries the size in
// four little-endian bytes (E8 03 00 00 is 1000) and the CRC in two (BC 04 is 0x04BC), for a
// length of 24 + 2 + 4 + 2 = 32 (0x20).
TEST(BootWords, ImageCheckRequestCarriesSizeAndImageCrc) {
  Bytes image(1000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i & 0xFF);
  EXPECT_EQ(ComputeImageCrc(image.data(), 1000), 0x04BC);
  PacketBuffer packet;
  BuildCheckImage(packet, 1000, ComputeImageCrc(image.data(), 1000));
  SealPacket(packet, TargetId{});
  EXPECT_EQ(testing::PacketBytes(packet),
            Hex("20 00 52 33 42 4F 4F 54") + kZeroId + Hex("04 00 E8 03 00 00 BC 04"));
}

// 70000 bytes is more than a 16-bit count can hold, so a CRC fed a truncated count would miss the
// vector; an empty image leaves the start value 0xFFFF untouched.
TEST(BootWords, ImageCrcRunsPastThe16BitCountOfAPacket) {
  Bytes image(70000);
  for (std::uint32_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 7 + i / 256 + 3) % 255);
  EXPECT_EQ(ComputeImageCrc(image.data(), 70000), 0x965F);
  EXPECT_EQ(ComputeImageCrc(nullptr, 0), 0xFFFF);
}

// 0xCBF43926 is the standard CRC-32 check value over the nine digits, and an empty input gives 0.
TEST(BootWords, ImageCrc32IsZlibsCrc32) {
  const std::string_view check = "123456789";
  EXPECT_EQ(ComputeImageCrc32(reinterpret_cast<const std::uint8_t*>(check.data()), 9), 0xCBF43926u);
  EXPECT_EQ(ComputeImageCrc32(nullptr, 0), 0u);
  // One byte changed anywhere in a long image changes the CRC.
  Bytes image(70000, 0xFF);
  const std::uint32_t erased = ComputeImageCrc32(image.data(), 70000);
  // Offset 65536 lies just past what 16 bits can count, so this also catches a length cut to 16
  // bits.
  image[65536] = 0xFE;
  EXPECT_NE(ComputeImageCrc32(image.data(), 70000), erased);
}

// No byte of the 0x5A fill may survive building and sealing. The request is 34 bytes (0x22):
// command 5 at byte 24, then the size 1000 and the CRC-32, both little-endian, so 0xCBF43926
// travels as 26 39 F4 CB.
TEST(BootWords, ImageCheck32RequestCarriesSizeAndCrc32LittleEndian) {
  PacketBuffer packet;
  packet.bytes.fill(0x5A);
  BuildCheckImage32(packet, 1000, 0xCBF43926);
  SealPacket(packet, TargetId{});
  const Bytes bytes = testing::PacketBytes(packet);
  ASSERT_EQ(bytes.size(), 34u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 2), Hex("22 00"));
  EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.end()), Hex("05 00 E8 03 00 00 26 39 F4 CB"));
  // A request sealed here must also pass the check applied to received packets.
  EXPECT_TRUE(ValidatePacket(packet));
}

TEST(BootWords, BuildersSetTheRequestsFields) {
  PacketBuffer packet;
  packet.bytes.fill(0x5A);  // what an earlier request left
  // The probe is the bare 26-byte header with command 0, and none of the fill may remain in it.
  BuildProbe(packet);
  SealPacket(packet, TargetId{});
  EXPECT_EQ(testing::PacketBytes(packet), Hex("1A 00 E3 02 42 4F 4F 54") + kZeroId + Hex("00 00"));

  const Bytes tail = Hex("01 02 03");
  // Block 27 with three data bytes. The other 253 of the 256-byte data area take the pad byte
  // 0xFF, and 284 is the 26-byte header, plus the 2-byte block field, plus 256 data bytes.
  BuildWriteBlock(packet, 27, tail.data(), tail.size(), 0xFF);
  EXPECT_EQ(packet.length(), 284);
  EXPECT_EQ(packet.command(), BootCmdWriteBlock);
  EXPECT_EQ(packet.block(), 27);
  EXPECT_EQ(Bytes(packet.data(), packet.data() + 256), tail + Repeat(0xFF, 253));
}

// One expected reading of a reply. capabilities defaults to 0, so cases for replies that carry
// none leave it out.
struct ReplyCase {
  const char* name;
  Bytes packet;
  BootReply::Kind kind;
  int revision;
  bool names_block;
  std::uint16_t block;
  std::uint16_t reason;
  std::uint16_t capabilities = 0;
};

// Replies set 0x8000 over the request's command (80 00, 80 03), and refusals and failures set
// 0xC000. Bytes without the 0x8000 bit, or with another flag such as 0xA003, read as Other. The
// mark at bytes 26 to 29 counts only when the length covers it. Capabilities at bytes 30 and 31
// count only with the mark and a length of 32. A refusal or failure shorter than 30 bytes reads as
// Other.
TEST(BootWords, RepliesOfBothRevisionsAreReadFromTheirBytes) {
  // Many vectors carry a CRC of 00 00 and still read as expected, so reading a reply does not
  // depend on its CRC; an acknowledgement names its block only when its length of 28 reaches the
  // block field.
  const std::vector<ReplyCase> cases = {
      {"revision-2 probe reply", Hex("1E 00 F2 10 42 4F 4F 54") + kZeroId + Hex("00 80 42 4C 4B 32"),
       BootReply::Kind::ProbeReply, 2, false, 0, 0},
      {"header-only probe reply", Hex("1A 00 E2 A2 42 4F 4F 54") + kZeroId + Hex("00 80"),
       BootReply::Kind::ProbeReply, 1, false, 0, 0},
      // A padded reply of an older bootloader, whatever it pads with, is not "BLK2".
      {"padded probe reply", Hex("1E 00 00 00 42 4F 4F 54") + kZeroId + Hex("00 80 42 4C 4B 33"),
       BootReply::Kind::ProbeReply, 1, false, 0, 0},
      {"mark beyond a shorter length", Hex("1C 00 00 00 42 4F 4F 54") + kZeroId + Hex("00 80 42 4C 4B 32"),
       BootReply::Kind::ProbeReply, 1, false, 0, 0},
      {"acknowledgement of block 5", Hex("1C 00 C5 CD 42 4F 4F 54") + kZeroId + Hex("03 80 05 00"),
       BootReply::Kind::BlockAck, 1, true, 5, 0},
      {"header-only acknowledgement", Hex("1A 00 E2 52 42 4F 4F 54") + kZeroId + Hex("03 80"),
       BootReply::Kind::BlockAck, 1, false, 0, 0},
      {"refusal of block 5, not the next", Hex("1E 00 91 5A 42 4F 4F 54") + kZeroId + Hex("03 C0 05 00 03 00"),
       BootReply::Kind::BlockRefusal, 2, false, 5, 3},
      {"refusal cut short", Hex("1C 00 00 00 42 4F 4F 54") + kZeroId + Hex("03 C0 05 00"),
       BootReply::Kind::Other, 1, false, 0, 0},
      {"image check passed", Hex("1A 00 E0 62 42 4F 4F 54") + kZeroId + Hex("04 80"),
       BootReply::Kind::CheckPassed, 2, false, 0, 0},
      {"image check failed", Hex("1E 00 92 11 42 4F 4F 54") + kZeroId + Hex("04 C0 00 00 04 00"),
       BootReply::Kind::CheckFailed, 2, false, 0, 4},
      {"probe reply with capabilities", Hex("20 00 00 00 42 4F 4F 54") + kZeroId + Hex("00 80 42 4C 4B 32 01 00"),
       BootReply::Kind::ProbeReply, 2, false, 0, 0, kCapabilityCheck32},
      {"capabilities are a little-endian u16",
       Hex("20 00 00 00 42 4F 4F 54") + kZeroId + Hex("00 80 42 4C 4B 32 00 01"), BootReply::Kind::ProbeReply,
       2, false, 0, 0, 0x0100},
      // Bytes past 30 of an older bootloader's padded reply are no capabilities.
      {"padded revision-1 probe reply of 32", Hex("20 00 00 00 42 4F 4F 54") + kZeroId + Hex("00 80 00 00 00 00 01 00"),
       BootReply::Kind::ProbeReply, 1, false, 0, 0, 0},
      {"capabilities beyond a 30-byte length", Hex("1E 00 00 00 42 4F 4F 54") + kZeroId + Hex("00 80 42 4C 4B 32 01 00"),
       BootReply::Kind::ProbeReply, 2, false, 0, 0, 0},
      {"32-bit check passed", Hex("1A 00 00 00 42 4F 4F 54") + kZeroId + Hex("05 80"),
       BootReply::Kind::Check32Passed, 2, false, 0, 0},
      {"32-bit check failed", Hex("1E 00 00 00 42 4F 4F 54") + kZeroId + Hex("05 C0 00 00 04 00"),
       BootReply::Kind::Check32Failed, 2, false, 0, 4},
      {"32-bit check failure cut short", Hex("1C 00 00 00 42 4F 4F 54") + kZeroId + Hex("05 C0 00 00"),
       BootReply::Kind::Other, 1, false, 0, 0},
      {"echo of a 32-bit check request", Hex("22 00 00 00 42 4F 4F 54") + kZeroId + Hex("05 00 E8 03 00 00 26 39 F4 CB"),
       BootReply::Kind::Other, 1, false, 0, 0},
      {"echo of a block request", Hex("1C 00 00 00 42 4F 4F 54") + kZeroId + Hex("03 00 05 00"),
       BootReply::Kind::Other, 1, false, 0, 0},
      {"another flag bit", Hex("1A 00 00 00 42 4F 4F 54") + kZeroId + Hex("03 A0"), BootReply::Kind::Other, 1,
       false, 0, 0},
  };
  // Each case is read from its raw bytes and every field is compared, with the case name attached
  // to any failure.
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer packet = FromBytes(c.packet);
    const BootReply reply = ReadReply(packet);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.revision, c.revision);
    EXPECT_EQ(reply.names_block, c.names_block);
    EXPECT_EQ(reply.block, c.block);
    EXPECT_EQ(reply.reason, c.reason);
    EXPECT_EQ(reply.capabilities, c.capabilities);
  }
}

// Unlike the 00 00 vectors above, these five replies carry their hand-computed CRCs, so each must
// validate; a failure prints the offending bytes.
TEST(BootWords, TheVectorsWithTheirCrcValidate) {
  for (const Bytes& bytes : {Hex("1E 00 F2 10 42 4F 4F 54") + kZeroId + Hex("00 80 42 4C 4B 32"),
                             Hex("1C 00 C5 CD 42 4F 4F 54") + kZeroId + Hex("03 80 05 00"),
                             Hex("1E 00 91 5A 42 4F 4F 54") + kZeroId + Hex("03 C0 05 00 03 00"),
                             Hex("1A 00 E0 62 42 4F 4F 54") + kZeroId + Hex("04 80"),
                             Hex("1E 00 92 11 42 4F 4F 54") + kZeroId + Hex("04 C0 00 00 04 00")}) {
    PacketBuffer packet = FromBytes(bytes);
    EXPECT_TRUE(ValidatePacket(packet)) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace pkgflash::protocol
