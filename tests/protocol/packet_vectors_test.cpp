/*
 * Checks the CRC-16 against its check value, then seals requests set up by hand and compares the
 * leading bytes of each packet and of its frame, the frame's size and its closing 0xFF. Framing
 * puts FF 1B 1D before the packet and FF after it, and turns each ESC byte (0x1B) of the packet
 * into 1B 1C, so a frame is the packet's length plus four, plus one for each ESC. The last test
 * spoils sealed packets one way at a time and checks what ValidatePacket accepts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/boot_packet.h"
#include "protocol/frame_codec.h"
#include "tests/protocol/test_bytes.h"

namespace pkgflash::protocol {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::Repeat;
using testing::operator+;

// 0x4B37 is the CRC-16/MODBUS check value for the nine digits; an empty input returns the start
// value 0xFFFF.
TEST(Crc16, CheckValueAndEmpty) {
  const std::string digits = "123456789";
  EXPECT_EQ(ComputeCrc16(reinterpret_cast<const std::uint8_t*>(digits.data()), 9), 0x4B37);
  EXPECT_EQ(ComputeCrc16(nullptr, 0), 0xFFFF);
}

// A request as the caller sets it up before sealing.
struct Request {
  // Total packet bytes; 26 is the header alone.
  std::uint16_t length;
  std::uint16_t command;
  // Written only when the length reaches past the header.
  std::uint16_t block = 0;
  TargetId id{};
};

// Only prefixes are compared, so the long zero data of a block request need not be spelled out,
// while frame_size still counts every escape.
struct VectorCase {
  const char* name;
  Request request;
  Bytes packet_prefix;  // the sealed packet begins with these bytes
  Bytes frame_prefix;   // its frame begins with these bytes
  std::size_t frame_size;
};

// Copies the given bytes to the front of an otherwise zero id; the list must fit in the id.
TargetId IdStartingWith(Bytes first) {
  TargetId id{};
  std::copy(first.begin(), first.end(), id.begin());
  return id;
}

TEST(PacketVectors, SealedPacketsAndTheirFrames) {
  const Bytes probe = Hex("1A 00 E3 02 42 4F 4F 54") + Repeat(0, 16) + Hex("00 00");
  // Frame sizes: 3 lead bytes + 26 + 1 closing FF = 30. An ESC in the id adds its partner 1C,
  // giving 31, while FF, FS and GS add nothing. A 284-byte block request gives 288, and block 27
  // (0x1B) is escaped to 1B 1C inside the block field, giving 289.
  const std::vector<VectorCase> cases = {
      {"probe, zero target id", {26, BootCmdProbe}, probe, Hex("FF 1B 1D") + probe + Hex("FF"),
       30},
      {"probe, target id starting with ESC", {26, BootCmdProbe, 0, IdStartingWith({0x1B})},
       Hex("1A 00 95 E1 42 4F 4F 54 1B"),
       Hex("FF 1B 1D 1A 00 95 E1 42 4F 4F 54 1B 1C") + Repeat(0, 15) + Hex("00 00 FF"), 31},
      {"FF, FS and GS travel unescaped", {26, BootCmdProbe, 0, IdStartingWith({0xFF, 0x1C, 0x1D})},
       Hex("1A 00 E2 B9 42 4F 4F 54 FF 1C 1D"),
       Hex("FF 1B 1D 1A 00 E2 B9 42 4F 4F 54 FF 1C 1D") + Repeat(0, 13) + Hex("00 00 FF"), 30},
      {"write block 0", {284, BootCmdWriteBlock, 0}, Hex("1C 01 8B BC 42 4F 4F 54"),
       Hex("FF 1B 1D 1C 01 8B BC 42 4F 4F 54") + Repeat(0, 16) + Hex("03 00 00 00") +
           Repeat(0, 256) + Hex("FF"),
       288},
      {"write block 27 escapes its block field", {284, BootCmdWriteBlock, 27},
       Hex("1C 01 F8 50 42 4F 4F 54"),
       Hex("FF 1B 1D 1C 01 F8 50 42 4F 4F 54") + Repeat(0, 16) + Hex("03 00 1B 1C 00") +
           Repeat(0, 256) + Hex("FF"),
       289},
      {"probe reply", {26, 0x8000}, Hex("1A 00 E2 A2 42 4F 4F 54"), Hex("FF 1B 1D 1A 00 E2 A2"),
       30},
      {"block acknowledgement", {26, 0x8003}, Hex("1A 00 E2 52 42 4F 4F 54"),
       Hex("FF 1B 1D 1A 00 E2 52"), 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketBuffer packet;
    packet.set_length(c.request.length);
    packet.set_command(c.request.command);
    // The block field lies at bytes 26 and 27, past the end of a header-only packet, so it is set
    // only for longer ones.
    if (c.request.length > kHeaderLength) packet.set_block(c.request.block);
    SealPacket(packet, c.request.id);

    const Bytes sealed = testing::PacketBytes(packet);
    ASSERT_GE(sealed.size(), c.packet_prefix.size());
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + c.packet_prefix.size()), c.packet_prefix);

    // A copy taken before encoding shows that FrameOf leaves the packet's bytes as they were.
    const PacketBuffer before = packet;
    const Bytes frame = testing::FrameOf(packet);
    EXPECT_EQ(packet.bytes, before.bytes) << "encoding must not touch the packet";
    EXPECT_EQ(frame.size(), c.frame_size);
    ASSERT_GE(frame.size(), c.frame_prefix.size());
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + c.frame_prefix.size()), c.frame_prefix);
    EXPECT_EQ(frame.back(), 0xFF);

    // Every packet sealed here must also pass validation.
    EXPECT_TRUE(ValidatePacket(packet));
  }
}

TEST(ValidatePacket, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::function<void(PacketBuffer&)> spoil;  // applied after sealing a valid packet
    std::uint16_t length;
    bool accepted;
  };
  auto reseal = [](PacketBuffer& p) { SealPacket(p, TargetId{}); };
  // 285 passes and 25 is refused even with a fresh CRC. A different target id still passes, so
  // validation compares no id against a request.
  const std::vector<Case> cases = {
      {"header only", [](PacketBuffer&) {}, 26, true},
      {"285 bytes, the longest that can be received", [](PacketBuffer&) {}, 285, true},
      {"length 25", [&](PacketBuffer& p) { p.set_length(25); reseal(p); }, 26, false},
      {"wrong CRC", [](PacketBuffer& p) { p.set_crc(static_cast<std::uint16_t>(p.crc() ^ 1)); },
       26, false},
      {"a flipped data byte",
       [](PacketBuffer& p) { p.data()[100] = static_cast<std::uint8_t>(p.data()[100] ^ 0x80); },
       284, false},
      {"signature in lower case with a matching CRC",
       [](PacketBuffer& p) {
         // Bytes 4 to 7 hold the signature; the comma operator makes the four stores one
         // statement.
         p.bytes[4] = 0x62, p.bytes[5] = 0x6F, p.bytes[6] = 0x6F, p.bytes[7] = 0x74;
         // The CRC is computed with its own field zero, so the field is cleared first; a matching
         // CRC must still not save a wrong signature.
         p.set_crc(0);
         p.set_crc(ComputeCrc16(p.bytes.data(), p.length()));
       },
       26, false},
      {"a target id other than the request's",
       [](PacketBuffer& p) {
         TargetId other{};
         other.fill(0x5A);
         SealPacket(p, other);
       },
       26, true},
      {"length beyond the buffer", [](PacketBuffer& p) { p.set_length(0xFFFF); }, 26, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a valid packet of its length with command 0x8003, sealed with a zero
    // id, before spoiling it.
    PacketBuffer packet = testing::Sealed(c.length, 0x8003);
    c.spoil(packet);
    EXPECT_EQ(ValidatePacket(packet), c.accepted);
  }
}

}  // namespace
}  // namespace pkgflash::protocol
