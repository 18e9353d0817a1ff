/*
 * These tests cover ProgrammingLink over a port that records each WriteAll as one buffer. Sending
 * seals the request in place and writes one whole frame. If the nothrow frame buffer cannot be
 * allocated, nothing is written and the request is left unsealed. Received bytes go through a
 * decoder that keeps a partial frame across sends and reads, and FeedFrames offers decoded frames
 * to a callback until one is taken.
 */
#include "run/programming_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "protocol/boot_words.h"
#include "tests/protocol/test_bytes.h"

namespace {
// Makes the next nothrow array allocations fail, as a machine out of memory would.
bool g_fail_nothrow_array_new = false;
}  // namespace

// Replaces the global nothrow array new for the whole test binary. When the flag is set it returns
// null; otherwise it delegates to the throwing form and turns any exception into null, as the
// nothrow contract requires.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (g_fail_nothrow_array_new) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace pkgflash::protocol {
namespace {

using run::ProgrammingLink;

using testing::Bytes;
using testing::Hex;
using testing::Repeat;
using testing::operator+;

// Opening always succeeds, reads return nothing, and the port is never readable. Every write is
// copied whole and reported as fully written.
class RecordingPort final : public serial::Port {
 public:
  explicit RecordingPort(std::vector<Bytes>* writes) : writes_(writes) {}
  serial::OpenResult OpenPort(const std::string&, const std::string&) override {
    return {true, 0, {}};
  }
  serial::IoResult WriteAll(const std::uint8_t* bytes, std::uint16_t count) override {
    writes_->emplace_back(bytes, bytes + count);
    return {count, false, {}};
  }
  serial::IoResult ReadAvailable(std::uint8_t*) override { return {}; }
  bool WaitReadable(std::chrono::milliseconds) override { return false; }
  void ClosePort() override {}
  bool IsOpen() const override { return true; }

 private:
  std::vector<Bytes>* writes_;
};

struct LinkFixture : ::testing::Test {
  std::vector<Bytes> writes;
  // writes is declared before link, so it is constructed first and outlives the port that points
  // at it.
  ProgrammingLink link{std::make_unique<RecordingPort>(&writes)};
  // Resets the flag even when an assertion ends a test early, so later tests are not left with
  // failing allocations.
  void TearDown() override { g_fail_nothrow_array_new = false; }
};

TEST_F(LinkFixture, SendPacketSealsFramesAndWritesOnce) {
  link.request().set_length(kHeaderLength);
  link.request().set_command(BootCmdProbe);
  link.SendPacket(TargetId{});
  // The expected frame is 30 bytes: 11 listed, 16 zeros, then 3 more.
  const Bytes probe = Hex("FF 1B 1D 1A 00 E3 02 42 4F 4F 54") + Repeat(0, 16) + Hex("00 00 FF");
  EXPECT_EQ(writes, std::vector<Bytes>{probe});
  // The CRC that sealing computes is left in the request buffer as well as in the written frame.
  EXPECT_EQ(link.request().crc(), 0x02E3);
}

TEST_F(LinkFixture, NoFrameBufferMeansNothingSealedOrSent) {
  link.request().set_length(kWriteBlockLength);
  link.request().set_command(BootCmdWriteBlock);
  // A copy taken before the send, used to show the failed send left the request untouched.
  const PacketBuffer before = link.request();
  TargetId id{};
  id.fill(0x11);
  g_fail_nothrow_array_new = true;
  link.SendPacket(id);
  g_fail_nothrow_array_new = false;
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(link.request().bytes, before.bytes);

  link.SendPacket(id);  // memory is back: the next send goes out
  EXPECT_EQ(writes.size(), 1u);
  // The same write-block request now goes out as a 288-byte frame.
  EXPECT_EQ(writes[0].size(), 288u);
}

TEST_F(LinkFixture, ASendWhileAReplyArrivesLeavesTheReplyWhole) {
  // At 1200 baud a reply takes longer than the 100 ms between two probes: the
  // next probe goes out while the reply is half received.
  const Bytes reply = testing::FrameOf(testing::Sealed(30, 0x8000));
  // Twelve bytes do not complete the frame.
  EXPECT_FALSE(link.FeedDecoder(reply.data(), 12));
  BuildProbe(link.request());
  link.SendPacket(TargetId{});
  // The send in between did not reset the decoder, so the rest of the reply completes the frame.
  EXPECT_TRUE(link.FeedDecoder(reply.data() + 12, static_cast<std::uint16_t>(reply.size() - 12)));
  EXPECT_EQ(link.reply().command(), 0x8000);
  EXPECT_EQ(link.reply().length(), 30);
  EXPECT_EQ(link.request().command(), BootCmdProbe);  // and the request is the probe still

  link.FeedDecoder(reply.data(), 10);
  // ResetDecoder drops the 10-byte partial frame.
  link.ResetDecoder();
  EXPECT_FALSE(link.decoder().in_frame);
}

// What FeedFrames hands over, frame by frame, for reads that hold several.
struct FramesCase {
  const char* name;
  Bytes read;
  std::vector<std::uint16_t> offered;  // commands of the valid packets offered, in order
  bool taken;
};

TEST_F(LinkFixture, FeedFramesOffersEachValidFrameInTurnAndDropsTheRestOnceOneIsTaken) {
  const Bytes echo = testing::FrameOf(testing::Sealed(26, BootCmdProbe));
  const Bytes reply = testing::FrameOf(testing::Sealed(26, 0x8000));
  Bytes damaged = testing::FrameOf(testing::Sealed(26, 0x8000));
  // Flipping one byte spoils the frame, so it is never offered.
  damaged[10] ^= 0x01;  // a signature byte
  const Bytes ack = testing::FrameOf(testing::Sealed(26, 0x8003));
  const std::vector<FramesCase> cases = {
      {"echo then reply", echo + reply, {BootCmdProbe, 0x8000}, true},
      {"damaged frame then reply", damaged + reply, {0x8000}, true},
      {"reply then another reply: the second is dropped", reply + reply, {0x8000}, true},
      {"nothing wanted", echo + ack, {BootCmdProbe, 0x8003}, false},
      {"junk between frames", Hex("FF 00 1B 41") + echo + Hex("FF 1B 1C") + reply, {BootCmdProbe, 0x8000}, true},
  };
  for (const FramesCase& c : cases) {
    SCOPED_TRACE(c.name);
    link.ResetDecoder();
    std::vector<std::uint16_t> offered;
    const bool taken = link.FeedFrames(c.read.data(), static_cast<std::uint16_t>(c.read.size()),
                                       [&](const PacketBuffer& packet) {
                                         offered.push_back(packet.command());
                                         return packet.command() == 0x8000;
                                       });
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(taken, c.taken);
    // After every read, even one whose later frames were dropped, the decoder is left outside a
    // frame.
    EXPECT_FALSE(link.decoder().in_frame);
  }
}

TEST_F(LinkFixture, FeedFramesKeepsAFrameSplitAcrossReads) {
  const Bytes reply = testing::FrameOf(testing::Sealed(26, 0x8000));
  const auto take = [](const PacketBuffer& packet) { return packet.command() == 0x8000; };
  // The first 10 bytes are kept, and the next read completes the frame.
  EXPECT_FALSE(link.FeedFrames(reply.data(), 10, take));
  EXPECT_TRUE(link.FeedFrames(reply.data() + 10, static_cast<std::uint16_t>(reply.size() - 10), take));
}

}  // namespace
}  // namespace pkgflash::protocol
