/*
 * Drives ProgrammingLink through a port that only records what is written. It checks that
 * SendPacket seals and frames the packet and writes it in one call, and that SendPacket writes and
 * changes nothing when its allocation fails. It also checks that FeedDecoder decodes a reply into
 * the same buffer the request was built in. A global replacement of the nothrow array new,
 * switched by a flag the fixture clears after each test, makes that allocation fail on demand.
 */
#include "protocol/programming_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "tests/protocol/test_bytes.h"

namespace {
// Makes the next nothrow array allocations fail, as a machine out of memory would.
bool g_fail_nothrow_array_new = false;
}  // namespace

// Replacing this global form affects every nothrow new[] in the test program. With the flag off it
// forwards to the throwing form and turns any exception into nullptr, as a nothrow allocation
// must.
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

using testing::Bytes;
using testing::Hex;
using testing::Repeat;
using testing::operator+;

// Opening always succeeds and reads never yield bytes, so the tests observe only what the link
// writes, one vector per WriteAll call.
class RecordingPort final : public serial::Port {
 public:
  explicit RecordingPort(std::vector<Bytes>* writes) : writes_(writes) {}
  serial::OpenResult OpenPort(const std::string&, const std::string&) override {
    return {true, 0, {}};
  }
  void WriteAll(const std::uint8_t* bytes, std::uint16_t count) override {
    writes_->emplace_back(bytes, bytes + count);
  }
  std::size_t ReadAvailable(std::uint8_t*) override { return 0; }
  bool WaitReadable(std::chrono::milliseconds) override { return false; }
  void ClosePort() override {}
  bool IsOpen() const override { return true; }

 private:
  std::vector<Bytes>* writes_;
};

struct LinkFixture : ::testing::Test {
  std::vector<Bytes> writes;
  ProgrammingLink link{std::make_unique<RecordingPort>(&writes)};
  // Clears the flag even when a test stops early, so later tests allocate normally.
  void TearDown() override { g_fail_nothrow_array_new = false; }
};

TEST_F(LinkFixture, SendPacketSealsFramesAndWritesOnce) {
  link.packet().set_length(kHeaderLength);
  link.packet().set_command(BootCmdProbe);
  link.SendPacket(TargetId{});
  const Bytes probe = Hex("FF 1B 1D 1A 00 E3 02 42 4F 4F 54") + Repeat(0, 16) + Hex("00 00 FF");
  EXPECT_EQ(writes, std::vector<Bytes>{probe});
  // The frame's CRC bytes E3 02 read as 0x02E3, so the link's own packet was sealed in place.
  EXPECT_EQ(link.packet().crc(), 0x02E3);
}

TEST_F(LinkFixture, NoFrameBufferMeansNothingSealedOrSent) {
  link.packet().set_length(kWriteBlockLength);
  link.packet().set_command(BootCmdWriteBlock);
  const PacketBuffer before = link.packet();
  TargetId id{};
  id.fill(0x11);
  g_fail_nothrow_array_new = true;
  // While the allocation fails, nothing is written and nothing is sealed, so the packet keeps its
  // unsealed bytes.
  link.SendPacket(id);
  g_fail_nothrow_array_new = false;
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(link.packet().bytes, before.bytes);

  link.SendPacket(id);  // memory is back: the next send goes out
  EXPECT_EQ(writes.size(), 1u);
  // 288 is 3 lead bytes, the 284-byte packet and the closing FF, with no escapes.
  EXPECT_EQ(writes[0].size(), 288u);
}

TEST_F(LinkFixture, ReplyLandsInTheBufferThatHeldTheRequest) {
  link.packet().set_length(kHeaderLength);
  link.packet().set_command(BootCmdProbe);
  link.SendPacket(TargetId{});
  const Bytes reply = testing::FrameOf(testing::Sealed(26, 0x8000));
  // Split across two reads: the decoder keeps its state between them.
  EXPECT_FALSE(link.FeedDecoder(reply.data(), 10));
  // The first 10 bytes leave the frame open and the rest completes it; the reply then overwrites
  // the request in link.packet().
  EXPECT_TRUE(link.FeedDecoder(reply.data() + 10, static_cast<std::uint16_t>(reply.size() - 10)));
  EXPECT_EQ(link.packet().command(), 0x8000);

  link.FeedDecoder(reply.data(), 10);
  // The reset drops the half-fed frame and leaves the decoder outside any frame.
  link.ResetDecoder();
  EXPECT_FALSE(link.decoder().in_frame);
}

}  // namespace
}  // namespace pkgflash::protocol
