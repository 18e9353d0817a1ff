// The reference bootloader on simulated parts, driven by a client of this
// file's own over the pseudo-terminal.
#include <gtest/gtest.h>

#include <thread>

#include "tests/avr/avr_sim_process.h"
#include "tests/avr/boot_client.h"

namespace pkgflash::tests::avr {
namespace {

using std::chrono::milliseconds;

constexpr unsigned kBaud = 115200;

Bytes Block(const Bytes& image, std::size_t block) {
  Bytes data(image.begin() + static_cast<long>(block * 256),
             image.begin() + static_cast<long>(std::min(image.size(), (block + 1) * 256)));
  data.resize(256, 0xFF);
  return data;
}

// What every run must show: the part's rules kept, nothing lost on the line.
void ExpectCleanRun(const AvrSim& sim, const std::string& core) {
  const auto& r = sim.CoreReport(core);
  ASSERT_FALSE(r.is_null()) << core;
  EXPECT_EQ(r["spm_while_busy"], 0) << core;
  EXPECT_EQ(r["spm_outside_boot"], 0) << core;
  EXPECT_EQ(r["boot_section_writes"], 0) << core;
  EXPECT_EQ(r["receive_overruns"], 0) << core;
  EXPECT_EQ(sim.report()["line"]["collisions"], 0);
}

void ExpectReply(const std::optional<Reply>& reply, std::uint16_t command, const std::string& core) {
  ASSERT_TRUE(reply.has_value()) << "no reply, expected " << command;
  EXPECT_TRUE(reply->valid);
  ASSERT_EQ(reply->packet.size(), 26u);  // header only
  EXPECT_EQ(reply->command(), command);
  EXPECT_EQ(Id(reply->packet.begin() + 8, reply->packet.begin() + 24), IdOf(core));
}

struct Placement {
  std::string mcu;
  std::vector<std::uint16_t> blocks;  // written in this order
  std::uint16_t first_boot_block;     // refused
};

void PrintTo(const Placement& p, std::ostream* out) { *out << p.mcu; }

class BootloaderOnPart : public ::testing::TestWithParam<Placement> {};

TEST_P(BootloaderOnPart, WritesEachBlockAtItsPlaceAndNeverItsOwnSection) {
  const Placement& p = GetParam();
  const PartInfo part = Part(p.mcu);
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start(p.mcu, kBaud, {"CTRL-A"}, error)) << error;
  BootClient client;
  ASSERT_TRUE(client.Open(sim.port(), kBaud, error)) << error;

  ExpectReply(client.Exchange(Frame(ProbePacket(IdOf("CTRL-A")))), 0x8000, "CTRL-A");
  std::vector<Bytes> data;
  for (std::size_t i = 0; i < p.blocks.size(); ++i) {
    data.push_back(RandomBytes(256, static_cast<unsigned>(i + 1)));
    ExpectReply(client.Exchange(Frame(WriteBlockPacket(IdOf("CTRL-A"), p.blocks[i], data[i]))),
                0x8003, "CTRL-A");
  }
  EXPECT_FALSE(client.Exchange(Frame(WriteBlockPacket(IdOf("CTRL-A"), p.first_boot_block,
                                                      RandomBytes(256, 99))),
                               milliseconds(600)))
      << "a block over the bootloader was acknowledged";
  ASSERT_TRUE(sim.Stop(error)) << error;

  const Bytes flash = sim.Flash("CTRL-A");
  ASSERT_GT(flash.size(), part.boot_start);
  Bytes expected(part.boot_start, 0xFF);
  for (std::size_t i = 0; i < p.blocks.size(); ++i)
    std::copy(data[i].begin(), data[i].end(), expected.begin() + p.blocks[i] * 256);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
  const Bytes boot = sim.BootSection("CTRL-A");
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin() + part.boot_start))
      << "the boot section changed";
  ExpectCleanRun(sim, "CTRL-A");
  EXPECT_EQ(sim.CoreReport("CTRL-A")["page_operations"],
            p.blocks.size() * 2 * (256 / part.page_size));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, BootloaderOnPart,
    ::testing::Values(
        // In order, then out of order and the last block below the boot section.
        Placement{"atmega328p", {0, 1, 2, 119, 5}, 120},
        // Past 64 KiB the part needs the far forms of flash access.
        Placement{"atmega1284p", {0, 1, 255, 256, 257, 495}, 496}),
    [](const auto& param_info) { return param_info.param.mcu; });

TEST(Bootloader, AnswersOnlyWellFormedRequestsForItsOwnId) {
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start("atmega328p", kBaud, {"CTRL-A", "CTRL-B"}, error)) << error;
  BootClient client;
  ASSERT_TRUE(client.Open(sim.port(), kBaud, error)) << error;

  Bytes bad_crc = ProbePacket(IdOf("CTRL-A"));
  bad_crc[2] ^= 0x01;
  Bytes bad_signature = ProbePacket(IdOf("CTRL-A"));
  bad_signature[5] = 'X';
  Bytes short_length = ProbePacket(IdOf("CTRL-A"));
  short_length[0] = 25;
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case silent[] = {
      {"another id", Frame(ProbePacket(IdOf("CTRL-C")))},
      {"bad CRC", Frame(bad_crc)},
      {"no BOOT signature", Frame(bad_signature)},
      {"length below the header", Frame(short_length)},
      {"a reply word", Frame([] {
         Bytes p = ProbePacket(IdOf("CTRL-A"));
         p[25] = 0x80;
         p[2] = p[3] = 0;
         const auto crc = Crc16Modbus(p);
         p[2] = static_cast<std::uint8_t>(crc);
         p[3] = static_cast<std::uint8_t>(crc >> 8);
         return p;
       }())},
  };
  for (const Case& c : silent)
    EXPECT_FALSE(client.Exchange(c.frame, milliseconds(250))) << c.name << " was answered";

  // Each core answers for itself, and only it.
  ExpectReply(client.Exchange(Frame(ProbePacket(IdOf("CTRL-A")))), 0x8000, "CTRL-A");
  EXPECT_FALSE(client.Receive(milliseconds(100))) << "a second reply";
  ExpectReply(client.Exchange(Frame(ProbePacket(IdOf("CTRL-B")))), 0x8000, "CTRL-B");
  EXPECT_FALSE(client.Receive(milliseconds(100))) << "a second reply";
  ASSERT_TRUE(sim.Stop(error)) << error;
  ExpectCleanRun(sim, "CTRL-A");
  ExpectCleanRun(sim, "CTRL-B");
}

TEST(Bootloader, RewritesAGarbledRestartedOrRepeatedBlock) {
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start("atmega328p", kBaud, {"CTRL-A"}, error)) << error;
  BootClient client;
  ASSERT_TRUE(client.Open(sim.port(), kBaud, error)) << error;
  const Id id = IdOf("CTRL-A");
  const Bytes image = RandomBytes(4 * 256, 7);

  ExpectReply(client.Exchange(Frame(ProbePacket(id))), 0x8000, "CTRL-A");
  ExpectReply(client.Exchange(Frame(WriteBlockPacket(id, 0, Block(image, 0)))), 0x8003, "CTRL-A");
  // Block 1 is written as it arrives; a bad checksum at its end must leave
  // it unacknowledged, and the resend must put it right.
  Bytes garbled = Frame(WriteBlockPacket(id, 1, Block(image, 1)));
  garbled[200] ^= 0x5A;
  EXPECT_FALSE(client.Exchange(garbled, milliseconds(300)));
  // A frame cut off by the start of another is dropped; the new one counts.
  Bytes cut = Frame(WriteBlockPacket(id, 1, RandomBytes(256, 8)));
  cut.resize(150);
  client.Send(cut);
  ExpectReply(client.Exchange(Frame(WriteBlockPacket(id, 1, Block(image, 1)))), 0x8003, "CTRL-A");
  // As after a lost acknowledgement: the same block again.
  ExpectReply(client.Exchange(Frame(WriteBlockPacket(id, 1, Block(image, 1)))), 0x8003, "CTRL-A");
  ExpectReply(client.Exchange(Frame(WriteBlockPacket(id, 2, Block(image, 2)))), 0x8003, "CTRL-A");
  ExpectReply(client.Exchange(Frame(WriteBlockPacket(id, 3, Block(image, 3)))), 0x8003, "CTRL-A");
  ASSERT_TRUE(sim.Stop(error)) << error;

  const Bytes flash = sim.Flash("CTRL-A");
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  ExpectCleanRun(sim, "CTRL-A");
}

TEST(Bootloader, FlashThatReadsBackWrongSilencesItUntilTheNextProbe) {
  AvrSim sim;
  std::string error;
  // The second page of block 1.
  ASSERT_TRUE(sim.Start("atmega328p", kBaud, {"CTRL-A"}, error, {"--worn-page", "0x180"})) << error;
  BootClient client;
  ASSERT_TRUE(client.Open(sim.port(), kBaud, error)) << error;
  const Id id = IdOf("CTRL-A");

  ExpectReply(client.Exchange(Frame(ProbePacket(id))), 0x8000, "CTRL-A");
  ExpectReply(client.Exchange(Frame(WriteBlockPacket(id, 0, RandomBytes(256, 1)))), 0x8003,
              "CTRL-A");
  // The acknowledgement was on its way: its end is spoiled, so it is no reply.
  auto reply = client.Exchange(Frame(WriteBlockPacket(id, 1, RandomBytes(256, 2))));
  EXPECT_TRUE(!reply || !reply->valid) << "a block that did not hold was acknowledged";
  EXPECT_FALSE(client.Exchange(Frame(WriteBlockPacket(id, 1, RandomBytes(256, 2))), milliseconds(300)));
  EXPECT_FALSE(client.Exchange(Frame(WriteBlockPacket(id, 2, RandomBytes(256, 3))), milliseconds(300)));
  // A new image begins with a probe.
  ExpectReply(client.Exchange(Frame(ProbePacket(id))), 0x8000, "CTRL-A");
  ExpectReply(client.Exchange(Frame(WriteBlockPacket(id, 0, RandomBytes(256, 1)))), 0x8003,
              "CTRL-A");
  ASSERT_TRUE(sim.Stop(error)) << error;
  ExpectCleanRun(sim, "CTRL-A");
}

TEST(Bootloader, StartsAnApplicationOnceTheLineIsQuiet) {
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start("atmega328p", kBaud, {"CTRL-A", "BLANK"}, error)) << error;
  BootClient client;
  ASSERT_TRUE(client.Open(sim.port(), kBaud, error)) << error;
  const Id id = IdOf("CTRL-A");

  // Traffic on the line keeps every bootloader waiting, addressed or not.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    ExpectReply(client.Exchange(Frame(ProbePacket(id))), 0x8000, "CTRL-A");
    std::this_thread::sleep_for(milliseconds(100));
  }
  ExpectReply(client.Exchange(Frame(WriteBlockPacket(id, 0, IdleApplication(256, 5)))), 0x8003,
              "CTRL-A");
  const double last_request_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(milliseconds(1600));
  ASSERT_TRUE(sim.Stop(error)) << error;

  const auto& started = sim.CoreReport("CTRL-A")["application_started_s"];
  ASSERT_TRUE(started.is_number()) << "the application never started";
  EXPECT_GT(started.get<double>(), last_request_s + 0.9);
  EXPECT_TRUE(sim.CoreReport("BLANK")["application_started_s"].is_null())
      << "blank flash was started";
  EXPECT_EQ(sim.CoreReport("BLANK")["crashes"], 0);
  ExpectCleanRun(sim, "CTRL-A");
}

TEST(Bootloader, IsBackAfterTheApplicationRunsIntoErasedFlash) {
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start("atmega328p", kBaud, {"CTRL-A"}, error)) << error;
  BootClient client;
  ASSERT_TRUE(client.Open(sim.port(), kBaud, error)) << error;
  const Id id = IdOf("CTRL-A");

  ExpectReply(client.Exchange(Frame(ProbePacket(id))), 0x8000, "CTRL-A");
  // 128 NOPs, then erased flash.
  ExpectReply(client.Exchange(Frame(WriteBlockPacket(id, 0, Bytes(256, 0x00)))), 0x8003, "CTRL-A");
  std::this_thread::sleep_for(milliseconds(1500));
  ExpectReply(client.Exchange(Frame(ProbePacket(id))), 0x8000, "CTRL-A");
  ASSERT_TRUE(sim.Stop(error)) << error;
  EXPECT_TRUE(sim.CoreReport("CTRL-A")["application_started_s"].is_number());
  ExpectCleanRun(sim, "CTRL-A");
}

}  // namespace
}  // namespace pkgflash::tests::avr
