// The reference bootloader on simulated parts, driven by a client of this
// file's own over the pseudo-terminal.
#include <gtest/gtest.h>

#include <thread>

#include "tests/avr/avr_sim_process.h"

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

void ExpectFrom(const Reply& reply, const std::string& core) {
  const Id id = IdOf(core);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), reply.packet.begin() + 8)) << "another id than " << core;
}

// A revision-2 probe reply with capabilities: 32 bytes, "BLK2" after the
// header, then the capability bits, of which bit 0 (the CRC-32 check) is set.
void ExpectProbeReply(const std::optional<Reply>& reply, const std::string& core) {
  ASSERT_TRUE(reply.has_value()) << "no probe reply";
  ASSERT_TRUE(reply->valid);
  ASSERT_EQ(reply->packet.size(), 32u);
  EXPECT_EQ(reply->command(), 0x8000);
  EXPECT_EQ(std::string(reply->packet.begin() + 26, reply->packet.begin() + 30), "BLK2");
  EXPECT_EQ(reply->Word(30), 0x0001);
  ExpectFrom(*reply, core);
}

constexpr std::uint16_t kImageChecked32 = 0x8005;
constexpr std::uint16_t kImageRefused32 = 0xC005;

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, from and to 0xFFFFFFFF), from
// its definition.
std::uint32_t Crc32(const Bytes& bytes, std::size_t count) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
  }
  return ~crc;
}

void Put32(Bytes& p, std::size_t at, std::uint32_t v) {
  Put16(p, at, static_cast<std::uint16_t>(v));
  Put16(p, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// "check image 32": 34 bytes, the size at 26, the CRC-32 at 30.
Bytes Check32Packet(const Id& id, std::uint32_t size, std::uint32_t crc) {
  Bytes p = Packet(id, 0x0005, 34);
  Put32(p, 26, size);
  Put32(p, 30, crc);
  return Seal(p);
}

void ExpectChecked32(const std::optional<Reply>& reply) {
  ASSERT_TRUE(reply.has_value()) << "no answer to the CRC-32 check";
  ASSERT_TRUE(reply->valid);
  ASSERT_GE(reply->packet.size(), 26u);
  EXPECT_EQ(reply->command(), kImageChecked32);
}

void ExpectAck(const std::optional<Reply>& reply, std::uint16_t block) {
  ASSERT_TRUE(reply.has_value()) << "no reply to block " << block;
  ASSERT_TRUE(reply->valid);
  ASSERT_EQ(reply->packet.size(), 28u);
  EXPECT_EQ(reply->command(), 0x8003) << "block " << block << " refused, reason " << reply->reason();
  EXPECT_EQ(reply->block(), block);
}

void ExpectRefusal(const std::optional<Reply>& reply, std::uint16_t command, std::uint16_t block,
                   std::uint16_t reason) {
  ASSERT_TRUE(reply.has_value()) << "no refusal of block " << block;
  ASSERT_TRUE(reply->valid);
  ASSERT_EQ(reply->packet.size(), 30u);
  EXPECT_EQ(reply->command(), command);
  EXPECT_EQ(reply->block(), block);
  EXPECT_EQ(reply->reason(), reason);
}

void ExpectChecked(const std::optional<Reply>& reply) {
  ASSERT_TRUE(reply.has_value()) << "no answer to the image check";
  ASSERT_TRUE(reply->valid);
  ASSERT_GE(reply->packet.size(), 26u);
  EXPECT_EQ(reply->command(), kImageChecked);
}

// A controller and a client on its line, for the tests that talk to one core.
class Line {
 public:
  explicit Line(const std::string& core, const std::string& mcu = "atmega328p",
                const std::vector<std::string>& extra = {})
      : id_(IdOf(core)) {
    std::string error;
    started_ = sim_.Start(mcu, kBaud, {core}, error, extra) && client_.Open(sim_.port(), kBaud, error);
    error_ = error;
  }
  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  AvrSim& sim() { return sim_; }
  PortClient& client() { return client_; }
  std::optional<Reply> Probe() { return client_.Exchange(Frame(ProbePacket(id_))); }
  std::optional<Reply> Write(std::uint16_t block, const Bytes& data,
                             milliseconds limit = milliseconds(1500)) {
    return client_.Exchange(Frame(WriteBlockPacket(id_, block, data)), limit);
  }
  std::optional<Reply> Check(std::uint32_t size, std::uint16_t crc) {
    return client_.Exchange(Frame(CheckImagePacket(id_, size, crc)));
  }
  std::optional<Reply> Check32(std::uint32_t size, std::uint32_t crc) {
    return client_.Exchange(Frame(Check32Packet(id_, size, crc)));
  }
  // Every block of `image` in order, then its check.
  void Program(const Bytes& image) {
    for (std::size_t n = 0; n * 256 < image.size(); ++n)
      ExpectAck(Write(static_cast<std::uint16_t>(n), Block(image, n)), static_cast<std::uint16_t>(n));
    ExpectChecked(Check(static_cast<std::uint32_t>(image.size()), Crc16Modbus(image)));
  }

 private:
  Id id_;
  AvrSim sim_;
  PortClient client_;
  bool started_ = false;
  std::string error_;
};

struct Placement {
  std::string mcu;
  std::size_t image_size;  // written from block 0 on, then checked
};

void PrintTo(const Placement& p, std::ostream* out) { *out << p.mcu; }

class BootloaderOnPart : public ::testing::TestWithParam<Placement> {};

TEST_P(BootloaderOnPart, WritesAndChecksAnImageAndNeverItsOwnSection) {
  const Placement& p = GetParam();
  const PartInfo part = Part(p.mcu);
  Line line("CTRL-A", p.mcu);
  ASSERT_TRUE(line.started()) << line.error();
  const Bytes image = RandomBytes(p.image_size, 11);

  ExpectProbeReply(line.Probe(), "CTRL-A");
  line.Program(image);
  // The first block over the bootloader, and the largest number there is.
  const auto first_boot_block = static_cast<std::uint16_t>(part.boot_start / 256);
  ExpectRefusal(line.Write(first_boot_block, RandomBytes(256, 99)), kRefusedBlock,
                first_boot_block, kOutside);
  ExpectRefusal(line.Write(0xFFFF, RandomBytes(256, 99)), kRefusedBlock, 0xFFFF, kOutside);
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;

  AvrSim& sim = line.sim();
  const Bytes flash = sim.Flash("CTRL-A");
  ASSERT_GT(flash.size(), part.boot_start);
  Bytes expected(part.boot_start, 0xFF);
  std::copy(image.begin(), image.end(), expected.begin());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
  const Bytes boot = sim.BootSection("CTRL-A");
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin() + part.boot_start))
      << "the boot section changed";
  ExpectCleanRun(sim, "CTRL-A");
  const std::size_t blocks = (p.image_size + 255) / 256;
  EXPECT_EQ(sim.CoreReport("CTRL-A")["page_operations"], blocks * 2 * (256 / part.page_size));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, BootloaderOnPart,
    ::testing::Values(
        // The whole application section, its last block ending at the bootloader.
        Placement{"atmega328p", 0x7800},
        // Past 64 KiB the part needs the far forms of flash access; the last
        // block is short.
        Placement{"atmega1284p", 0x10000 + 3 * 256 + 77}),
    [](const auto& param_info) { return param_info.param.mcu; });

TEST(Bootloader, AnswersOnlyWellFormedRequestsForItsOwnId) {
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start("atmega328p", kBaud, {"CTRL-A", "CTRL-B"}, error)) << error;
  PortClient client;
  ASSERT_TRUE(client.Open(sim.port(), kBaud, error)) << error;

  Bytes bad_crc = ProbePacket(IdOf("CTRL-A"));
  bad_crc[2] ^= 0x01;
  Bytes bad_signature = ProbePacket(IdOf("CTRL-A"));
  bad_signature[5] = 'X';
  Bytes short_length = ProbePacket(IdOf("CTRL-A"));
  short_length[0] = 25;
  auto resealed = [](Bytes p) {
    p[2] = p[3] = 0;
    const auto crc = Crc16Modbus(p);
    p[2] = static_cast<std::uint8_t>(crc);
    p[3] = static_cast<std::uint8_t>(crc >> 8);
    return p;
  };
  Bytes reply_word = ProbePacket(IdOf("CTRL-A"));
  reply_word[25] = 0x80;
  // A write-block or an image check of the wrong length is no request.
  Bytes short_block = WriteBlockPacket(IdOf("CTRL-A"), 0, RandomBytes(256, 1));
  short_block.resize(283);
  short_block[0] = 283 & 0xFF;
  Bytes short_check = CheckImagePacket(IdOf("CTRL-A"), 0, 0xFFFF);
  short_check.resize(31);
  short_check[0] = 31;
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case silent[] = {
      {"another id", Frame(ProbePacket(IdOf("CTRL-C")))},
      {"bad CRC", Frame(bad_crc)},
      {"no BOOT signature", Frame(resealed(bad_signature))},
      {"length below the header", Frame(resealed(short_length))},
      {"a reply word", Frame(resealed(reply_word))},
      {"a write-block of 283 bytes", Frame(resealed(short_block))},
      {"an image check of 31 bytes", Frame(resealed(short_check))},
      {"an image check for another id", Frame(CheckImagePacket(IdOf("CTRL-C"), 0, 0xFFFF))},
  };
  for (const Case& c : silent)
    EXPECT_FALSE(client.Exchange(c.frame, milliseconds(250))) << c.name << " was answered";

  // Each core answers for itself, and only it.
  ExpectProbeReply(client.Exchange(Frame(ProbePacket(IdOf("CTRL-A")))), "CTRL-A");
  EXPECT_FALSE(client.Receive(milliseconds(100))) << "a second reply";
  ExpectProbeReply(client.Exchange(Frame(ProbePacket(IdOf("CTRL-B")))), "CTRL-B");
  EXPECT_FALSE(client.Receive(milliseconds(100))) << "a second reply";
  ASSERT_TRUE(sim.Stop(error)) << error;
  ExpectCleanRun(sim, "CTRL-A");
  ExpectCleanRun(sim, "CTRL-B");
  EXPECT_EQ(sim.CoreReport("CTRL-A")["page_operations"], 0);
}

// Which block a request names, against the one the bootloader expects: each
// answer names the block it answers, and only the block expected next is
// written.
TEST(Bootloader, WritesOnlyTheNextBlockAndReacknowledgesTheOneJustWritten) {
  Line line("CTRL-A");
  ASSERT_TRUE(line.started()) << line.error();
  const Bytes image = RandomBytes(3 * 256, 7);
  const Bytes other = RandomBytes(256, 8);

  ExpectProbeReply(line.Probe(), "CTRL-A");
  ExpectRefusal(line.Write(1, Block(image, 1)), kRefusedBlock, 1, kNotNext);
  ExpectAck(line.Write(0, Block(image, 0)), 0);
  // As after a lost acknowledgement; other data shows it is not written again.
  ExpectAck(line.Write(0, other), 0);
  ExpectRefusal(line.Write(2, Block(image, 2)), kRefusedBlock, 2, kNotNext);
  ExpectAck(line.Write(1, Block(image, 1)), 1);
  ExpectRefusal(line.Write(0, Block(image, 0)), kRefusedBlock, 0, kNotNext);
  ExpectRefusal(line.Write(120, other), kRefusedBlock, 120, kOutside);
  // Block 2 garbled at its end, then cut off by the start of another frame:
  // neither is answered nor counts; the whole one that follows does.
  Bytes garbled = Frame(WriteBlockPacket(IdOf("CTRL-A"), 2, Block(image, 2)));
  garbled[200] ^= 0x5A;
  EXPECT_FALSE(line.client().Exchange(garbled, milliseconds(300)));
  Bytes cut = Frame(WriteBlockPacket(IdOf("CTRL-A"), 2, other));
  cut.resize(150);
  line.client().Send(cut);
  ExpectAck(line.Write(2, Block(image, 2)), 2);
  ExpectChecked(line.Check(static_cast<std::uint32_t>(image.size()), Crc16Modbus(image)));
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;

  const Bytes flash = line.sim().Flash("CTRL-A");
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  ExpectCleanRun(line.sim(), "CTRL-A");
  EXPECT_EQ(line.sim().CoreReport("CTRL-A")["page_operations"], 3 * 4) << "a block written twice";
}

// The check's CRC runs over the flash from address 0 for the size given,
// whether the blocks of this session cover it, reach beyond it, or fall short.
TEST(Bootloader, ChecksTheImageAgainstItsFlash) {
  Line line("CTRL-A");
  ASSERT_TRUE(line.started()) << line.error();
  const Bytes image = RandomBytes(700, 5);  // the third block is short
  Bytes flash = image;
  flash.resize(0x7800, 0xFF);
  auto crc_of = [&flash](std::size_t size) {
    return Crc16Modbus(Bytes(flash.begin(), flash.begin() + static_cast<long>(size)));
  };

  ExpectProbeReply(line.Probe(), "CTRL-A");
  for (std::uint16_t n = 0; n < 3; ++n) ExpectAck(line.Write(n, Block(image, n)), n);
  struct Case {
    const char* name;
    std::uint32_t size;
    std::uint16_t crc;
    bool passes;
  };
  const Case cases[] = {
      {"the image", 700, crc_of(700), true},
      {"the image, one bit of its CRC off", 700, static_cast<std::uint16_t>(crc_of(700) ^ 0x0100),
       false},
      {"a byte less", 699, crc_of(699), true},
      {"a byte more than the image", 701, crc_of(701), true},
      {"the image's CRC for a byte more", 701, crc_of(700), false},
      {"less than the blocks before the last", 300, crc_of(300), true},
      {"erased flash beyond the blocks written", 1500, crc_of(1500), true},
      {"nothing", 0, 0xFFFF, true},
      {"the whole application section", 0x7800, crc_of(0x7800), true},
      {"into the boot section", 0x7801, crc_of(0x7800), false},
      {"a size beyond any flash", 0x80000000u, crc_of(700), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = line.Check(c.size, c.crc);
    if (c.passes)
      ExpectChecked(reply);
    else
      ExpectRefusal(reply, kImageRefused, 0, kImageDiffers);
  }
  // A new session that writes nothing still checks the flash as it is.
  ExpectProbeReply(line.Probe(), "CTRL-A");
  ExpectChecked(line.Check(700, crc_of(700)));
  ExpectRefusal(line.Check(700, static_cast<std::uint16_t>(crc_of(700) + 1)), kImageRefused, 0,
                kImageDiffers);
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;
  ExpectCleanRun(line.sim(), "CTRL-A");
}

// The CRC-32 check covers the same bytes as the CRC-16 one: the blocks of
// this session folded in as they were written, and the flash beyond or
// without them read at the check.
TEST(Bootloader, ChecksTheImageWithACrc32AgainstItsFlash) {
  ASSERT_EQ(Crc32(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 9), 0xCBF43926u);
  Line line("CTRL-A");
  ASSERT_TRUE(line.started()) << line.error();
  const Bytes image = RandomBytes(700, 15);  // the third block is short
  Bytes flash = image;
  flash.resize(0x7800, 0xFF);
  auto crc_of = [&flash](std::size_t size) { return Crc32(flash, size); };

  ExpectProbeReply(line.Probe(), "CTRL-A");
  for (std::uint16_t n = 0; n < 3; ++n) ExpectAck(line.Write(n, Block(image, n)), n);
  struct Case {
    const char* name;
    std::uint32_t size;
    std::uint32_t crc;
    bool passes;
  };
  const Case cases[] = {
      {"the image", 700, crc_of(700), true},
      {"the image, one bit of its CRC's high half off", 700, crc_of(700) ^ 0x00010000u, false},
      {"the image, one bit of its CRC's low half off", 700, crc_of(700) ^ 0x00000001u, false},
      {"a byte less", 699, crc_of(699), true},
      {"a byte more than the image", 701, crc_of(701), true},
      {"less than the blocks before the last", 300, crc_of(300), true},
      {"erased flash beyond the blocks written", 1500, crc_of(1500), true},
      {"nothing", 0, 0, true},
      {"the whole application section", 0x7800, crc_of(0x7800), true},
      {"into the boot section", 0x7801, crc_of(0x7800), false},
      {"a size beyond any flash", 0x80000000u, crc_of(700), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = line.Check32(c.size, c.crc);
    if (c.passes) {
      ExpectChecked32(reply);
    } else {
      ExpectRefusal(reply, kImageRefused32, 0, kImageDiffers);
    }
  }
  // The CRC-16 check still answers after them, for the same flash.
  ExpectChecked(line.Check(700, Crc16Modbus(image)));
  // A session that writes nothing reads the whole image from the flash.
  ExpectProbeReply(line.Probe(), "CTRL-A");
  ExpectChecked32(line.Check32(700, crc_of(700)));
  ExpectChecked32(line.Check32(0x7800, crc_of(0x7800)));
  ExpectRefusal(line.Check32(700, crc_of(700) + 1), kImageRefused32, 0, kImageDiffers);
  // Of another length it is no request.
  Bytes short_check = Check32Packet(IdOf("CTRL-A"), 700, crc_of(700));
  short_check.resize(33);
  short_check[0] = 33;
  EXPECT_FALSE(line.client().Exchange(Frame(Seal(short_check)), milliseconds(250)));
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;
  ExpectCleanRun(line.sim(), "CTRL-A");
}

// A passing CRC-32 check sets the image-valid mark as the CRC-16 check does,
// and a failing one leaves it clear.
TEST(Bootloader, StartsAnApplicationOnceItsImagePassedTheCrc32Check) {
  Line line("CTRL-A");
  ASSERT_TRUE(line.started()) << line.error();
  const Bytes image = IdleApplication(3 * 256 + 40, 12);
  const std::uint32_t crc = Crc32(image, image.size());

  ExpectProbeReply(line.Probe(), "CTRL-A");
  for (std::uint16_t n = 0; n < 4; ++n) ExpectAck(line.Write(n, Block(image, n)), n);
  ExpectRefusal(line.Check32(static_cast<std::uint32_t>(image.size()), crc ^ 0x80000000u),
                kImageRefused32, 0, kImageDiffers);
  std::this_thread::sleep_for(milliseconds(1600));
  ExpectProbeReply(line.Probe(), "CTRL-A");  // still in the bootloader
  ExpectChecked32(line.Check32(static_cast<std::uint32_t>(image.size()), crc));
  std::this_thread::sleep_for(milliseconds(1600));
  EXPECT_FALSE(line.Probe()) << "the checked application did not start";
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;
  EXPECT_EQ(line.sim().CoreReport("CTRL-A")["application_starts"], 1);
  ExpectCleanRun(line.sim(), "CTRL-A");
}

// The block was acknowledged before its read-back; a read-back that differs
// is reported by refusing what follows, and the image check fails.
TEST(Bootloader, FlashThatReadsBackWrongRefusesWhatFollowsUntilTheNextProbe) {
  // The second page of block 1.
  Line line("CTRL-A", "atmega328p", {"--worn-page", "0x180"});
  ASSERT_TRUE(line.started()) << line.error();
  const Bytes image = RandomBytes(3 * 256, 3);

  ExpectProbeReply(line.Probe(), "CTRL-A");
  ExpectAck(line.Write(0, Block(image, 0)), 0);
  ExpectAck(line.Write(1, Block(image, 1)), 1);
  ExpectRefusal(line.Write(2, Block(image, 2)), kRefusedBlock, 2, kReadBack);
  ExpectRefusal(line.Write(1, Block(image, 1)), kRefusedBlock, 1, kReadBack);
  ExpectRefusal(line.Check(512, Crc16Modbus(Bytes(image.begin(), image.begin() + 512))),
                kImageRefused, 0, kImageDiffers);
  // A new image begins with a probe.
  ExpectProbeReply(line.Probe(), "CTRL-A");
  ExpectAck(line.Write(0, Block(image, 0)), 0);
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;
  ExpectCleanRun(line.sim(), "CTRL-A");
}

TEST(Bootloader, FailsTheCheckWhenTheLastBlockReadsBackWrong) {
  Line line("CTRL-A", "atmega328p", {"--worn-page", "0x200"});
  ASSERT_TRUE(line.started()) << line.error();
  const Bytes image = RandomBytes(3 * 256, 4);

  ExpectProbeReply(line.Probe(), "CTRL-A");
  for (std::uint16_t n = 0; n < 3; ++n) ExpectAck(line.Write(n, Block(image, n)), n);
  ExpectRefusal(line.Check(static_cast<std::uint32_t>(image.size()), Crc16Modbus(image)),
                kImageRefused, 0, kImageDiffers);
  ExpectRefusal(line.Check32(static_cast<std::uint32_t>(image.size()), Crc32(image, image.size())),
                kImageRefused32, 0, kImageDiffers);
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;
  EXPECT_TRUE(line.sim().CoreReport("CTRL-A")["application_started_s"].is_null());
}

// The application starts only while its image has passed the check: a run
// that ends after a few blocks (cancelled, unplugged) leaves the controller
// in its bootloader, also after a reset. Only what any bootloader answers is
// asked of it here, so that one which starts a half-written image fails on
// that alone.
TEST(Bootloader, AnInterruptedRunLeavesItInItsBootloader) {
  Line line("CTRL-A");
  ASSERT_TRUE(line.started()) << line.error();
  const Bytes image = IdleApplication(8 * 256, 9);
  auto answered = [](const std::optional<Reply>& reply, std::uint16_t command) {
    return reply && reply->valid && reply->command() == command;
  };

  ASSERT_TRUE(answered(line.Probe(), 0x8000));
  for (std::uint16_t n = 0; n < 3; ++n) ASSERT_TRUE(answered(line.Write(n, Block(image, n)), 0x8003));
  std::this_thread::sleep_for(milliseconds(1600));
  EXPECT_TRUE(answered(line.Probe(), 0x8000)) << "gone into the half-written application";
  line.sim().Reset();
  std::this_thread::sleep_for(milliseconds(1600));
  EXPECT_TRUE(answered(line.Probe(), 0x8000)) << "after a reset, gone into the application";
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;
  EXPECT_EQ(line.sim().CoreReport("CTRL-A")["application_starts"], 0);
  EXPECT_EQ(line.sim().CoreReport("CTRL-A")["resets"], 1);
}

TEST(Bootloader, StartsAnApplicationOnceItsImagePassedTheCheckAndTheLineIsQuiet) {
  AvrSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start("atmega328p", kBaud, {"CTRL-A", "BLANK"}, error)) << error;
  PortClient client;
  ASSERT_TRUE(client.Open(sim.port(), kBaud, error)) << error;
  const Id id = IdOf("CTRL-A");
  const Bytes image = IdleApplication(600, 5);

  // Traffic on the line keeps every bootloader waiting, addressed or not.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    ExpectProbeReply(client.Exchange(Frame(ProbePacket(id))), "CTRL-A");
    std::this_thread::sleep_for(milliseconds(100));
  }
  for (std::uint16_t n = 0; n < 3; ++n)
    ExpectAck(client.Exchange(Frame(WriteBlockPacket(id, n, Block(image, n)))), n);
  ExpectChecked(client.Exchange(Frame(CheckImagePacket(id, 600, Crc16Modbus(image)))));
  const double last_request_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(milliseconds(1600));
  // The mark is kept in EEPROM: after a reset the application starts again.
  sim.Reset();
  std::this_thread::sleep_for(milliseconds(1600));
  ASSERT_TRUE(sim.Stop(error)) << error;

  const auto& started = sim.CoreReport("CTRL-A")["application_started_s"];
  ASSERT_TRUE(started.is_number()) << "the application never started";
  EXPECT_GT(started.get<double>(), last_request_s + 0.9);
  EXPECT_EQ(sim.CoreReport("CTRL-A")["application_starts"], 2);
  EXPECT_EQ(sim.CoreReport("BLANK")["application_starts"], 0) << "blank flash was started";
  EXPECT_EQ(sim.CoreReport("BLANK")["crashes"], 0);
  ExpectCleanRun(sim, "CTRL-A");
}

// The mark is cleared by the first block written after it was set, not by a
// repeated block (nothing is written), and set again by the next passing check.
TEST(Bootloader, AWriteAfterAPassingCheckKeepsTheApplicationFromStarting) {
  Line line("CTRL-A");
  ASSERT_TRUE(line.started()) << line.error();
  const Bytes image = IdleApplication(4 * 256, 6);
  const Bytes first(image.begin(), image.begin() + 3 * 256);

  ExpectProbeReply(line.Probe(), "CTRL-A");
  line.Program(first);
  ExpectAck(line.Write(2, Block(image, 2)), 2);  // the last one again
  ExpectAck(line.Write(3, Block(image, 3)), 3);
  std::this_thread::sleep_for(milliseconds(1600));
  ExpectProbeReply(line.Probe(), "CTRL-A");  // still in the bootloader
  // A new session from block 0, checked: now it starts.
  line.Program(image);
  std::this_thread::sleep_for(milliseconds(1600));
  EXPECT_FALSE(line.Probe()) << "the checked application did not start";
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;
  EXPECT_EQ(line.sim().CoreReport("CTRL-A")["application_starts"], 1);
  ExpectCleanRun(line.sim(), "CTRL-A");
}

TEST(Bootloader, IsBackAfterTheApplicationRunsIntoErasedFlash) {
  Line line("CTRL-A");
  ASSERT_TRUE(line.started()) << line.error();
  ExpectProbeReply(line.Probe(), "CTRL-A");
  line.Program(Bytes(256, 0x00));  // 128 NOPs, then erased flash
  std::this_thread::sleep_for(milliseconds(1500));
  ExpectProbeReply(line.Probe(), "CTRL-A");
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;
  EXPECT_GE(line.sim().CoreReport("CTRL-A")["application_starts"], 1);
  ExpectCleanRun(line.sim(), "CTRL-A");
}

// A half-written or broken application that the simulator cannot run: the
// harness names the controller and the instruction's address, goes on as the
// part would (at the bootloader, or past an unknown opcode) and ends with its
// dumps and report as ever.
struct BrokenApplication {
  const char* name;
  Bytes code;  // from address 0; NOPs follow, then erased flash
  std::uint32_t fault_address;  // of what cannot run: after a wild jump, where it led
};

void PrintTo(const BrokenApplication& a, std::ostream* out) { *out << a.name; }

class AvrSimHarness : public ::testing::TestWithParam<BrokenApplication> {};

TEST_P(AvrSimHarness, SurvivesAnApplicationThatCannotRun) {
  const BrokenApplication& app = GetParam();
  Line line("CTRL-A");
  ASSERT_TRUE(line.started()) << line.error();
  Bytes image(256, 0x00);
  std::copy(app.code.begin(), app.code.end(), image.begin());
  ExpectProbeReply(line.Probe(), "CTRL-A");
  line.Program(image);
  std::this_thread::sleep_for(milliseconds(1500));
  ExpectProbeReply(line.Probe(), "CTRL-A");
  std::string error;
  ASSERT_TRUE(line.sim().Stop(error)) << error;
  const auto& core = line.sim().CoreReport("CTRL-A");
  EXPECT_GE(core["application_starts"], 1);
  ASSERT_GE(core["crashes"], 1);
  ASSERT_FALSE(core["crash_addresses"].empty());
  EXPECT_EQ(core["crash_addresses"][0], app.fault_address);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), line.sim().Flash("CTRL-A").begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Applications, AvrSimHarness,
    ::testing::Values(
        // jmp 0x7FFFFE
        BrokenApplication{"jmp_beyond_flash", {0xFD, 0x95, 0xFF, 0xFF}, 0x7FFFFE},
        BrokenApplication{"ret_on_empty_stack", {0x08, 0x95}, 0},
        // ldi r30, 0xFF; ldi r31, 0xFF; st Z, r0
        BrokenApplication{"store_beyond_ram", {0xEF, 0xEF, 0xFF, 0xEF, 0x00, 0x82}, 4},
        // ldi r30, 0xFF; ldi r31, 0xFF; ijmp
        BrokenApplication{"ijmp_beyond_flash", {0xEF, 0xEF, 0xFF, 0xEF, 0x09, 0x94}, 0x1FFFE},
        // 0x0001 is no instruction of the AVR.
        BrokenApplication{"unknown_opcode", {0x00, 0x00, 0x01, 0x00}, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pkgflash::tests::avr
