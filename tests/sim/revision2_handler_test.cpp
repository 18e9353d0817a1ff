// The simulated bootloader's revision 2, and the faults that belong to it.
#include <gtest/gtest.h>

#include <string>

#include "sim/request_handler.h"
#include "tests/support/boot_client.h"

namespace {

using boot_client::Bytes;
using boot_client::Id;
using pkgflash::sim::FaultOptions;
using pkgflash::sim::HandlerOutput;
using pkgflash::sim::ReceivedEvent;
using pkgflash::sim::RequestHandler;

const Id kMotor{'M', 'O', 'T', 'O', 'R'};

Bytes Pattern(std::uint8_t seed) {
  Bytes data(256);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7);
  return data;
}

// The one reply packet of `out` (empty when there is none or more than one).
Bytes ReplyOf(const HandlerOutput& out) {
  boot_client::Reader reader;
  for (const auto& t : out.transmissions) reader.Feed(t.bytes);
  return reader.packets.size() == 1 ? reader.packets[0] : Bytes{};
}

struct Controller {
  explicit Controller(FaultOptions faults = {}) : handler({kMotor}, faults) {}
  Bytes Send(const Bytes& packet) {
    last = handler.Feed(boot_client::Frame(packet).data(), boot_client::Frame(packet).size(), {});
    return ReplyOf(last);
  }
  Bytes Block(std::uint16_t block, const Bytes& data) { return Send(boot_client::WriteBlockPacket(kMotor, block, data)); }
  RequestHandler handler;
  HandlerOutput last;
};

// Command, length, and the u16 words at 26 and 28 of a reply.
void ExpectReply(const Bytes& reply, std::uint16_t command, std::size_t length, int word26 = -1,
                 int word28 = -1) {
  ASSERT_FALSE(reply.empty());
  EXPECT_TRUE(boot_client::Valid(reply));
  EXPECT_EQ(boot_client::Get16(reply, 24), command);
  EXPECT_EQ(reply.size(), length);
  if (word26 >= 0) {
    EXPECT_EQ(boot_client::Get16(reply, 26), word26);
  }
  if (word28 >= 0) {
    EXPECT_EQ(boot_client::Get16(reply, 28), word28);
  }
}

TEST(Revision2Handler, SaysSoNumbersItsAcknowledgementsAndChecksTheImage) {
  // The revision-2 bootloaders before the 32-bit check: a probe reply of 30 bytes.
  Controller c(FaultOptions{.check32 = false});
  const Bytes probe_reply = c.Send(boot_client::ProbePacket(kMotor));
  ExpectReply(probe_reply, 0x8000, 30);
  EXPECT_EQ(std::string(probe_reply.begin() + 26, probe_reply.end()), "BLK2");
  ExpectReply(c.Block(0, Pattern(1)), 0x8003, 28, 0);
  ExpectReply(c.Block(1, Pattern(2)), 0x8003, 28, 1);

  Bytes image = Pattern(1);
  const Bytes second = Pattern(2);
  image.insert(image.end(), second.begin(), second.begin() + 100);  // the image ends inside block 1
  ExpectReply(c.Send(boot_client::CheckImagePacket(kMotor, 356, boot_client::Crc(image.data(), image.size()))), 0x8004, 26);
  EXPECT_EQ(c.handler.events().back().kind, ReceivedEvent::Kind::kCheckImage);
  ExpectReply(c.Send(boot_client::CheckImagePacket(kMotor, 356, 0x1234)), 0xC004, 30, 0, 4);
  EXPECT_TRUE(c.handler.events().back().refused);
  // Beyond what was written the flash reads erased.
  Bytes longer = Pattern(1);
  longer.insert(longer.end(), second.begin(), second.end());
  longer.insert(longer.end(), 44, 0xFF);
  ExpectReply(c.Send(boot_client::CheckImagePacket(kMotor, 556, boot_client::Crc(longer.data(), longer.size()))), 0x8004, 26);
}

TEST(Revision2Handler, AnImageLongerThanTheFlashCanHoldFailsItsCheck) {
  // 65536 blocks of 256 bytes; one byte more cannot be in the flash, even
  // with a CRC that erased bytes that far would give.
  Controller c;
  c.Send(boot_client::ProbePacket(kMotor));
  ExpectReply(c.Block(0, Pattern(1)), 0x8003, 28, 0);
  Bytes beyond = Pattern(1);
  beyond.resize(65536 * 256 + 1, 0xFF);
  ExpectReply(c.Send(boot_client::CheckImagePacket(kMotor, static_cast<std::uint32_t>(beyond.size()),
                                boot_client::Crc(beyond.data(), beyond.size()))),
              0xC004, 30, 0, 4);
  // The largest sizes a request can name fail alike (the controller never
  // makes room for them).
  ExpectReply(c.Send(boot_client::CheckImagePacket(kMotor, 0xFFFFFFFF, 0)), 0xC004, 30, 0, 4);
  beyond.pop_back();
  ExpectReply(c.Send(boot_client::CheckImagePacket(kMotor, static_cast<std::uint32_t>(beyond.size()),
                                boot_client::Crc(beyond.data(), beyond.size()))),
              0x8004, 26);
}

TEST(Revision2Handler, ReacknowledgesTheBlockJustStoredAndRefusesBlocksOutOfOrder) {
  Controller c;
  c.Send(boot_client::ProbePacket(kMotor));
  ExpectReply(c.Block(0, Pattern(1)), 0x8003, 28, 0);
  // A resent copy, with other bytes: acknowledged again, not written again.
  ExpectReply(c.Block(0, Pattern(9)), 0x8003, 28, 0);
  EXPECT_EQ(c.handler.Flash(kMotor)->Bytes(), Pattern(1));
  // A block beyond the next one, and one before the last stored.
  ExpectReply(c.Block(2, Pattern(3)), 0xC003, 30, 2, 3);
  EXPECT_TRUE(c.handler.events().back().refused);
  ExpectReply(c.Block(1, Pattern(2)), 0x8003, 28, 1);
  ExpectReply(c.Block(0, Pattern(1)), 0xC003, 30, 0, 3);
  EXPECT_EQ(c.handler.Flash(kMotor)->Bytes().size(), 512u);
  // A probe starts a new session at block 0.
  c.Send(boot_client::ProbePacket(kMotor));
  ExpectReply(c.Block(0, Pattern(1)), 0x8003, 28, 0);
}

TEST(Revision2Handler, FaultsOfItsOwn) {
  {
    SCOPED_TRACE("refused block");
    Controller c(FaultOptions{.refuse_block = 1});
    c.Send(boot_client::ProbePacket(kMotor));
    c.Block(0, Pattern(1));
    ExpectReply(c.Block(1, Pattern(2)), 0xC003, 30, 1, 1);
    EXPECT_EQ(c.handler.Flash(kMotor)->Bytes().size(), 256u);
  }
  {
    SCOPED_TRACE("wrongly stored byte");
    Controller c(FaultOptions{.wrong_byte_at = 300});
    c.Send(boot_client::ProbePacket(kMotor));
    c.Block(0, Pattern(1));
    ExpectReply(c.Block(1, Pattern(2)), 0x8003, 28, 1);  // acknowledged all the same
    Bytes image = Pattern(1);
    const Bytes second = Pattern(2);
    image.insert(image.end(), second.begin(), second.end());
    EXPECT_EQ(c.handler.Flash(kMotor)->Bytes()[300], image[300] ^ 0x01);
    ExpectReply(c.Send(boot_client::CheckImagePacket(kMotor, 512, boot_client::Crc(image.data(), image.size()))), 0xC004, 30, 0, 4);
  }
  {
    SCOPED_TRACE("slow write of one block");
    Controller c(FaultOptions{.slow_block = 1, .slow_block_delay = std::chrono::microseconds{700000}});
    c.Send(boot_client::ProbePacket(kMotor));
    c.Block(0, Pattern(1));
    EXPECT_EQ(c.last.transmissions.at(0).delay_before.count(), 0);
    ExpectReply(c.Block(1, Pattern(2)), 0x8003, 28, 1);
    EXPECT_EQ(c.last.transmissions.at(0).delay_before, std::chrono::microseconds{700000});
    // The resend is the duplicate: answered at once.
    ExpectReply(c.Block(1, Pattern(2)), 0x8003, 28, 1);
    EXPECT_EQ(c.last.transmissions.at(0).delay_before.count(), 0);
  }
  {
    SCOPED_TRACE("hang-up while probing");
    Controller c(FaultOptions{.check32 = false, .hang_up_after_probes = 2});
    ExpectReply(c.Send(boot_client::ProbePacket(kMotor)), 0x8000, 30);
    EXPECT_FALSE(c.last.hang_up);
    EXPECT_TRUE(c.Send(boot_client::ProbePacket(kMotor)).empty());
    EXPECT_TRUE(c.last.hang_up);
    EXPECT_TRUE(c.Send(boot_client::ProbePacket(kMotor)).empty());  // nothing after the hang-up
  }
  {
    SCOPED_TRACE("revision 1 knows no image check");
    Controller c(FaultOptions{.revision = 1});
    ExpectReply(c.Send(boot_client::ProbePacket(kMotor)), 0x8000, 26);
    ExpectReply(c.Block(5, Pattern(1)), 0x8003, 26);
    EXPECT_TRUE(c.Send(boot_client::CheckImagePacket(kMotor, 256, 0)).empty());
    EXPECT_EQ(c.handler.events().back().kind, ReceivedEvent::Kind::kUnknownRequest);
  }
}

}  // namespace
