// The simulated bootloader's 32-bit image check: announced in its probe
// reply by default, answered from its flash; absent with check32 off and in
// revision 1.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "sim/request_handler.h"
#include "tests/support/boot_client.h"

namespace {

using boot_client::Bytes;
using boot_client::Id;
using pkgflash::sim::FaultOptions;
using pkgflash::sim::ReceivedEvent;
using pkgflash::sim::RequestHandler;

const Id kMotor{'M', 'O', 'T', 'O', 'R'};

std::uint32_t Crc32(const Bytes& bytes) {
  return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

// Request 0x0005 as a tool sends it: u32 size at 26, u32 CRC-32 at 30, both
// little-endian; `length` other than 34 makes a request of the wrong length.
Bytes Check32Packet(std::uint32_t size, std::uint32_t crc, std::size_t length = 34) {
  Bytes p = boot_client::Packet(kMotor, 0x0005, length);
  p.resize(std::max<std::size_t>(p.size(), 34));
  boot_client::Put16(p, 26, static_cast<std::uint16_t>(size & 0xFFFF));
  boot_client::Put16(p, 28, static_cast<std::uint16_t>(size >> 16));
  boot_client::Put16(p, 30, static_cast<std::uint16_t>(crc & 0xFFFF));
  boot_client::Put16(p, 32, static_cast<std::uint16_t>(crc >> 16));
  p.resize(length);
  return boot_client::Seal(p);
}

Bytes Pattern(std::uint8_t seed) {
  Bytes data(256);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(seed + i * 5);
  return data;
}

struct Controller {
  explicit Controller(FaultOptions faults = {}) : handler({kMotor}, faults) {}
  // The one reply to `packet`; empty when none (or more than one) came.
  Bytes Send(const Bytes& packet) {
    const Bytes frame = boot_client::Frame(packet);
    boot_client::Reader reader;
    for (const auto& t : handler.Feed(frame.data(), frame.size(), {}).transmissions) reader.Feed(t.bytes);
    return reader.packets.size() == 1 ? reader.packets[0] : Bytes{};
  }
  RequestHandler handler;
};

void ExpectCheckPassed(const Bytes& reply) {
  ASSERT_EQ(reply.size(), 26u);
  EXPECT_TRUE(boot_client::Valid(reply));
  EXPECT_EQ(boot_client::Get16(reply, 24), 0x8005);
}

void ExpectCheckFailed(const Bytes& reply) {
  ASSERT_EQ(reply.size(), 30u);
  EXPECT_TRUE(boot_client::Valid(reply));
  EXPECT_EQ(boot_client::Get16(reply, 24), 0xC005);
  EXPECT_EQ(boot_client::Get16(reply, 26), 0);
  EXPECT_EQ(boot_client::Get16(reply, 28), 4);
}

TEST(Check32Handler, AnnouncesTheCheckAndAnswersItFromTheFlashAsItStands) {
  Controller c;
  const Bytes probe_reply = c.Send(boot_client::ProbePacket(kMotor));
  ASSERT_EQ(probe_reply.size(), 32u);
  EXPECT_EQ(std::string(probe_reply.begin() + 26, probe_reply.begin() + 30), "BLK2");
  EXPECT_EQ(boot_client::Get16(probe_reply, 30), 0x0001);

  Bytes image = Pattern(1);
  const Bytes second = Pattern(2);
  image.insert(image.end(), second.begin(), second.begin() + 100);  // ends inside block 1
  // Before any block the flash is erased: the image is not there.
  ExpectCheckFailed(c.Send(Check32Packet(356, Crc32(image))));
  EXPECT_EQ(c.handler.events().back().kind, ReceivedEvent::Kind::kCheckImage32);
  EXPECT_TRUE(c.handler.events().back().refused);

  c.Send(boot_client::WriteBlockPacket(kMotor, 0, Pattern(1)));
  c.Send(boot_client::WriteBlockPacket(kMotor, 1, Pattern(2)));
  ExpectCheckPassed(c.Send(Check32Packet(356, Crc32(image))));
  EXPECT_FALSE(c.handler.events().back().refused);
  ExpectCheckFailed(c.Send(Check32Packet(356, Crc32(image) ^ 0x00010000)));
  // A new session (the next run) finds the image there before writing anything.
  c.Send(boot_client::ProbePacket(kMotor));
  ExpectCheckPassed(c.Send(Check32Packet(356, Crc32(image))));
  // Erased beyond what was written; a size beyond the flash is never in it.
  Bytes longer = Pattern(1);
  longer.insert(longer.end(), second.begin(), second.end());
  longer.insert(longer.end(), 44, 0xFF);
  ExpectCheckPassed(c.Send(Check32Packet(556, Crc32(longer))));
  ExpectCheckFailed(c.Send(Check32Packet(0xFFFFFFFF, 0)));
}

// Where the check is not spoken, 0x0005 is a command word it does not know:
// ignored, never refused; a request of the wrong length is ignored too.
TEST(Check32Handler, IsIgnoredWhereItIsNotSpokenAndAtAnyOtherLength) {
  struct Case {
    const char* name;
    FaultOptions faults;
    std::size_t probe_reply_length;
    std::size_t request_length;
  };
  const Case cases[] = {
      {"revision 2 before the check", FaultOptions{.check32 = false}, 30, 34},
      {"revision 1", FaultOptions{.revision = 1}, 26, 34},
      {"a request of 32 bytes", FaultOptions{}, 32, 32},
      {"a request of 36 bytes", FaultOptions{}, 32, 36},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Controller c(k.faults);
    EXPECT_EQ(c.Send(boot_client::ProbePacket(kMotor)).size(), k.probe_reply_length);
    EXPECT_TRUE(c.Send(Check32Packet(0, Crc32({}), k.request_length)).empty());
    EXPECT_EQ(c.handler.events().back().kind, ReceivedEvent::Kind::kUnknownRequest);
    EXPECT_FALSE(c.handler.events().back().answered);
  }
}

}  // namespace
