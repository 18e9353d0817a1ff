#include <gtest/gtest.h>

#include <optional>

#include "protocol/boot_packet.h"
#include "protocol/frame_codec.h"
#include "tests/protocol/test_bytes.h"

namespace pkgflash::protocol {
namespace {

using testing::Bytes;
using testing::FrameOf;
using testing::Hex;
using testing::Repeat;
using testing::operator+;
using testing::Sealed;

struct Fed {
  FrameDecoder decoder;
  PacketBuffer packet;
  std::vector<bool> results;

  void Feed(const Bytes& chunk) {
    results.push_back(FeedDecoder(decoder, packet, chunk.data(),
                                  static_cast<std::uint16_t>(chunk.size())));
  }
};

Fed FeedAll(const std::vector<Bytes>& chunks) {
  Fed fed;
  ResetDecoder(fed.decoder);
  for (const auto& chunk : chunks) fed.Feed(chunk);
  return fed;
}

// A frame opened by hand around raw (unescaped) packet bytes.
Bytes Opened(const Bytes& packet_bytes) { return Hex("FF 1B 1D") + packet_bytes; }

PacketBuffer LastByteFf() {
  // A valid 27-byte reply whose last packet byte is 0xFF.
  PacketBuffer p;
  p.set_length(27);
  p.set_command(0x8000);
  p.bytes[26] = 0xFF;
  SealPacket(p, TargetId{});
  return p;
}

struct DecoderCase {
  const char* name;
  std::vector<Bytes> chunks;
  std::vector<bool> results;
  bool in_frame_after;
  std::uint16_t position_after;
  std::optional<std::uint16_t> command;  // of the packet in the buffer afterwards
};

TEST(FrameDecoder, Cases) {
  const Bytes probe = FrameOf(Sealed(26, BootCmdProbe));
  const Bytes reply = FrameOf(Sealed(26, 0x8000));
  const Bytes ack = FrameOf(Sealed(26, 0x8003));
  PacketBuffer bad = Sealed(26, 0x8000);
  bad.set_crc(static_cast<std::uint16_t>(bad.crc() ^ 0x0100));
  const Bytes bad_reply = FrameOf(bad);

  const std::vector<DecoderCase> cases = {
      // The trailing ESC is never examined, so no escape is left pending.
      {"whole frame, then an ESC after it", {probe + Hex("1B")}, {true}, false, 0, BootCmdProbe},
      {"ESC ends one chunk, GS begins the next",
       {Hex("FF 1B"), Bytes(reply.begin() + 2, reply.end())}, {false, true}, false, 0, 0x8000},
      {"ESC GS restarts an open frame",
       {Opened(Hex("1A 00 12 34 42 4F")) + reply}, {true}, false, 0, 0x8000},
      {"two frames in one chunk: only the first counts", {reply + ack}, {true}, false, 0, 0x8000},
      {"a refused first frame hides an accepted second", {bad_reply + reply}, {false}, false, 0,
       std::nullopt},
      {"echo of the tool's own request is a valid packet", {probe}, {true}, false, 0,
       BootCmdProbe},
      {"length 0 completes at the second byte", {Opened(Hex("00 00 AA"))}, {false}, false, 0,
       std::nullopt},
      {"length 1 completes at the second byte", {Opened(Hex("01 00")), Hex("AA")}, {false, false},
       false, 0, std::nullopt},
      {"length 286 never completes", {Opened(Hex("1E 01") + Repeat(0x00, 290)) + reply},
       {true}, false, 0, 0x8000},
      {"length FFFF is given up at the 286th byte", {Opened(Hex("FF FF") + Repeat(0x00, 284))},
       {false}, false, 0, std::nullopt},
      {"one byte short of giving up stays open", {Opened(Hex("FF FF") + Repeat(0x00, 283))},
       {false}, true, 285, std::nullopt},
      {"count 0 changes nothing", {Opened(Hex("1A 00 05")), Bytes{}}, {false, false}, true, 3,
       std::nullopt},
      {"ESC FS while idle stores nothing", {Hex("1B 1C 1B 1C")}, {false}, false, 0, std::nullopt},
      {"ESC then another byte while idle is dropped", {Hex("1B FF 1D")}, {false}, false, 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed = FeedAll(c.chunks);
    EXPECT_EQ(fed.results, c.results);
    EXPECT_EQ(fed.decoder.in_frame, c.in_frame_after);
    EXPECT_EQ(fed.decoder.position, c.position_after);
    EXPECT_FALSE(fed.decoder.escape_pending);
    if (c.command) {
      EXPECT_EQ(fed.packet.command(), *c.command);
    }
  }
}

TEST(FrameDecoder, OldFrameCompletedByFfKeepsItsOwnVerdict) {
  // The 0xFF that is the next frame's lead byte completes the old frame; the
  // new frame in the same chunk is never looked at.
  const Bytes old = FrameOf(LastByteFf());
  Fed fed = FeedAll({Bytes(old.begin(), old.end() - 2), Hex("FF") + FrameOf(Sealed(26, 0x8003))});
  EXPECT_EQ(fed.results, (std::vector<bool>{false, true}));
  EXPECT_EQ(fed.packet.command(), 0x8000);
  EXPECT_EQ(fed.packet.length(), 27);
}

TEST(FrameDecoder, SplitAtEveryByte) {
  // Block 27 and an ESC in the target id put escapes into the frame, so some
  // splits fall between ESC and its partner.
  TargetId id{};
  id[3] = 0x1B;
  PacketBuffer request;
  request.set_length(kWriteBlockLength);
  request.set_command(0x8003);
  request.set_block(27);
  for (std::size_t i = 0; i < kBlockSize; ++i) request.data()[i] = static_cast<std::uint8_t>(i);
  SealPacket(request, id);
  const Bytes frame = FrameOf(request);
  PacketBuffer received = request;
  received.set_crc(0);  // the check leaves the field zero

  for (std::size_t split = 0; split <= frame.size(); ++split) {
    SCOPED_TRACE(split);
    const Bytes first(frame.begin(), frame.begin() + split);
    const Bytes second(frame.begin() + split, frame.end());
    Fed fed = FeedAll({first, second});
    // The last packet byte is the frame's second to last: a split after it
    // leaves only the trailing FF for the second chunk.
    const bool first_completes = split >= frame.size() - 1;
    EXPECT_EQ(fed.results, (std::vector<bool>{first_completes, !first_completes}));
    EXPECT_EQ(testing::PacketBytes(fed.packet), testing::PacketBytes(received));
  }

  Fed one_by_one;
  ResetDecoder(one_by_one.decoder);
  for (std::uint8_t b : frame) one_by_one.Feed({b});
  std::vector<bool> expected(frame.size(), false);
  expected[frame.size() - 2] = true;
  EXPECT_EQ(one_by_one.results, expected);
}

TEST(FrameDecoder, StoresUnescapedBytesAsPacketData) {
  // FS, GS and FF without a preceding ESC are data; ESC ESC drops both and the
  // FS after them is an ordinary byte, not an escape partner.
  Fed fed = FeedAll({Opened(Hex("1C 1D FF 1B 1B 1C 1B 1C"))});
  EXPECT_TRUE(fed.decoder.in_frame);
  EXPECT_EQ(fed.decoder.position, 5);
  EXPECT_EQ(Bytes(fed.packet.bytes.begin(), fed.packet.bytes.begin() + 5),
            Hex("1C 1D FF 1C 1B"));
}

TEST(FrameDecoder, LongestPacketIsAccepted) {
  PacketBuffer longest = Sealed(285, 0x8003);
  longest.bytes[284] = 0x1B;
  SealPacket(longest, TargetId{});
  Fed fed = FeedAll({FrameOf(longest)});
  EXPECT_EQ(fed.results, (std::vector<bool>{true}));
  EXPECT_EQ(fed.packet.bytes[284], 0x1B);
}

TEST(FrameDecoder, ResetDiscardsAPartFrame) {
  const Bytes reply = FrameOf(Sealed(26, 0x8000));
  Fed fed = FeedAll({Bytes(reply.begin(), reply.begin() + 12)});
  ResetDecoder(fed.decoder);
  // The rest of the old frame is outside any frame now.
  fed.Feed(Bytes(reply.begin() + 12, reply.end()));
  EXPECT_EQ(fed.results.back(), false);
  EXPECT_FALSE(fed.decoder.in_frame);
  fed.Feed(reply);
  EXPECT_EQ(fed.results.back(), true);
}

}  // namespace
}  // namespace pkgflash::protocol
