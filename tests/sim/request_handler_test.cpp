/*
 * Drives the simulated bootloader's RequestHandler with frames built by boot_client, and decodes
 * what it transmits with a boot_client::Reader. Most tests run a revision-1 handler and check
 * exact reply bytes, where blocks land in flash, which controller on a shared line answers, which
 * malformed requests go unanswered, and frame recovery from split or broken streams. A
 * parameterised table then applies one FaultOptions setting at a time to a probe followed by three
 * block writes. The last test takes a product out and puts a new one in.
 */
#include "sim/request_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

#include "tests/support/boot_client.h"

namespace {

using boot_client::Bytes;
using boot_client::Id;
using pkgflash::sim::FaultOptions;
using pkgflash::sim::HandlerOutput;
using pkgflash::sim::ReceivedEvent;
using pkgflash::sim::RequestHandler;
using Kind = ReceivedEvent::Kind;

// Sixteen zero bytes. The hand-written frames in the first test insert exactly these bytes as the
// target id; elsewhere this is an id the handler was not given.
const Id kZeroId{};

// The tests up to the revision-2 ones play an older bootloader: revision 1
// takes every block where it is sent and answers with the header alone.
FaultOptions Rev1() {
  // Default options except revision 1; With() builds every fault case on top of this.
  FaultOptions f;
  f.revision = 1;
  return f;
}
const Id kMotor{'M', 'O', 'T', 'O', 'R'};
const Id kPanel{'P', 'A', 'N', 'E', 'L'};

// Byte i is seed + 7i modulo 256; for example, Pattern(3) starts 3, 10, 17. Blocks written with
// different seeds therefore differ, and a block stored at the wrong place shows up.
Bytes Pattern(std::uint8_t seed) {
  Bytes data(256);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7);
  return data;
}

HandlerOutput Feed(RequestHandler& handler, const Bytes& bytes) {
  return handler.Feed(bytes.data(), bytes.size(), std::chrono::steady_clock::now());
}

Bytes Joined(const HandlerOutput& out) {
  // Concatenates every transmission and drops the delays, so packets split across transmissions
  // still decode.
  Bytes all;
  for (const auto& t : out.transmissions) all.insert(all.end(), t.bytes.begin(), t.bytes.end());
  return all;
}

std::vector<Bytes> PacketsOf(const HandlerOutput& out) {
  // Returns every packet the reader completed, valid or not, so a test can count corrupt replies
  // too.
  boot_client::Reader reader;
  reader.Feed(Joined(out));
  return reader.packets;
}

TEST(RequestHandler, AnswersProbeAndBlockWithTheExactReplyFrames) {
  RequestHandler handler({kZeroId}, Rev1());
  // The probe for sixteen zero bytes, byte for byte as it goes on the wire.
  Bytes probe{0xFF, 0x1B, 0x1D, 0x1A, 0x00, 0xE3, 0x02, 0x42, 0x4F, 0x4F, 0x54};
  probe.insert(probe.end(), 16, 0x00);
  probe.insert(probe.end(), {0x00, 0x00, 0xFF});
  // The client's encoder must produce these exact bytes, so the hand-written frame checks
  // boot_client as well as the handler.
  ASSERT_EQ(probe, boot_client::Frame(boot_client::ProbePacket(kZeroId)));

  Bytes probe_reply{0xFF, 0x1B, 0x1D, 0x1A, 0x00, 0xE2, 0xA2, 0x42, 0x4F, 0x4F, 0x54};
  probe_reply.insert(probe_reply.end(), 16, 0x00);
  probe_reply.insert(probe_reply.end(), {0x00, 0x80, 0xFF});
  EXPECT_EQ(Joined(Feed(handler, probe)), probe_reply);

  Bytes ack{0xFF, 0x1B, 0x1D, 0x1A, 0x00, 0xE2, 0x52, 0x42, 0x4F, 0x4F, 0x54};
  ack.insert(ack.end(), 16, 0x00);
  ack.insert(ack.end(), {0x03, 0x80, 0xFF});
  const HandlerOutput out =
      Feed(handler, boot_client::Frame(boot_client::WriteBlockPacket(kZeroId, 0, Bytes(256, 0))));
  // The acknowledgement goes out as a single transmission, and a normal exchange does not ask to
  // hang up.
  ASSERT_EQ(out.transmissions.size(), 1u);
  EXPECT_EQ(out.transmissions[0].bytes, ack);
  EXPECT_FALSE(out.hang_up);
}

TEST(RequestHandler, StoresBlocksAtTheirPlaceInErasedFlash) {
  RequestHandler handler({kMotor}, Rev1());
  // Block 27 travels as 1B 1C 00, and 0x1B bytes in the data are escaped too.
  Bytes escaped(256, 0x1B);
  Feed(handler, boot_client::Frame(boot_client::WriteBlockPacket(kMotor, 27, escaped)));
  Feed(handler, boot_client::Frame(boot_client::WriteBlockPacket(kMotor, 1, Pattern(3))));

  // Writing block 27 grows flash to 28 × 256 = 7168 bytes; unwritten blocks 0 and 2 to 26 read
  // 0xFF.
  const auto& flash = handler.Flash(kMotor)->Bytes();
  ASSERT_EQ(flash.size(), 28u * 256);
  EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 256, [](auto b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(flash.begin() + 256, flash.begin() + 512, Pattern(3).begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + 512, flash.begin() + 27 * 256,
                          [](auto b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(flash.begin() + 27 * 256, flash.end(), escaped.begin()));

  const auto& events = handler.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::kWriteBlock);
  EXPECT_EQ(events[0].block, 27);
  EXPECT_EQ(events[0].target, kMotor);
  EXPECT_TRUE(events[0].answered);

  // A rewrite of a block replaces it; the image check sees the whole memory.
  Bytes image = Pattern(9);
  // A 300-byte image: 256 bytes of Pattern(9), then 44 bytes of 0x42.
  image.resize(300, 0x42);
  RequestHandler fresh({kMotor}, Rev1());
  Feed(fresh, boot_client::Frame(boot_client::WriteBlockPacket(kMotor, 0, Pattern(1))));
  Feed(fresh, boot_client::Frame(boot_client::WriteBlockPacket(kMotor, 0, Bytes(image.begin(), image.begin() + 256))));
  Bytes tail(image.begin() + 256, image.end());
  // The second block carries the image's last 44 bytes, padded to a full block with 0xFF.
  tail.resize(256, 0xFF);
  // Flash is still only 256 bytes long, shorter than the 300-byte image.
  EXPECT_FALSE(fresh.Flash(kMotor)->HoldsImage(image));
  Feed(fresh, boot_client::Frame(boot_client::WriteBlockPacket(kMotor, 1, tail)));
  EXPECT_TRUE(fresh.Flash(kMotor)->HoldsImage(image));
  // A 301st byte of 0 is compared with flash byte 300, which is padding 0xFF, so the check fails.
  image.push_back(0);
  EXPECT_FALSE(fresh.Flash(kMotor)->HoldsImage(image));
}

TEST(RequestHandler, ControllersOfOneLineAnswerOnlyTheirOwnId) {
  // Two controllers share one line; each keeps its own flash and answers only packets that name
  // its id.
  RequestHandler handler({kMotor, kPanel}, Rev1());
  const HandlerOutput motor = Feed(handler, boot_client::Frame(boot_client::ProbePacket(kMotor)));
  const HandlerOutput panel =
      Feed(handler, boot_client::Frame(boot_client::WriteBlockPacket(kPanel, 2, Pattern(5))));
  const HandlerOutput stranger = Feed(handler, boot_client::Frame(boot_client::ProbePacket(kZeroId)));

  ASSERT_EQ(PacketsOf(motor).size(), 1u);
  const Bytes motor_reply = PacketsOf(motor)[0];
  EXPECT_TRUE(boot_client::Valid(motor_reply));
  EXPECT_EQ(boot_client::Get16(motor_reply, 24), 0x8000);
  EXPECT_TRUE(std::equal(kMotor.begin(), kMotor.end(), motor_reply.begin() + 8));

  ASSERT_EQ(PacketsOf(panel).size(), 1u);
  EXPECT_EQ(boot_client::Get16(PacketsOf(panel)[0], 24), 0x8003);
  EXPECT_TRUE(std::equal(kPanel.begin(), kPanel.end(), PacketsOf(panel)[0].begin() + 8));
  // Panel's write of block 2 leaves motor's flash untouched and gives panel 3 × 256 bytes.
  EXPECT_TRUE(handler.Flash(kMotor)->Bytes().empty());
  EXPECT_EQ(handler.Flash(kPanel)->Bytes().size(), 3u * 256);

  // A probe for an id not on the line gets no reply and no flash, and leaves an unanswered
  // kOtherTarget event.
  EXPECT_TRUE(stranger.transmissions.empty());
  EXPECT_EQ(handler.Flash(kZeroId), nullptr);
  ASSERT_EQ(handler.events().size(), 3u);
  EXPECT_EQ(handler.events()[2].kind, Kind::kOtherTarget);
  EXPECT_FALSE(handler.events()[2].answered);
}

TEST(RequestHandler, RequestsThatAreNotAnswered) {
  struct Case {
    std::string name;
    std::function<Bytes()> frame;
    Kind kind;
  };
  // Changes one byte of an already sealed probe without resealing it.
  const auto spoiled = [](std::size_t at, std::uint8_t value) {
    Bytes p = boot_client::ProbePacket(kMotor);
    p[at] = value;
    return boot_client::Frame(p);
  };
  // Malformed packets are kRefused: bad CRC, bad signature, a short header, and a length of 1 sent
  // with no leading 0xFF or closing byte. Well-formed packets whose command word and length the
  // handler does not pair are kUnknownRequest. In the length-1 case, the packet is complete once
  // its two length bytes arrive.
  const std::vector<Case> cases = {
      {"wrong crc", [&] { return spoiled(2, 0x00); }, Kind::kRefused},
      {"lower-case signature",
       [] {
         Bytes p = boot_client::Packet(kMotor, 0, 26);
         p[4] = 'b';
         p[5] = 'o';
         p[6] = 'o';
         p[7] = 't';
         return boot_client::Frame(boot_client::Seal(p));
       },
       Kind::kRefused},
      {"length 25",
       [] {
         // Length 25 cuts the header short: the packet is sealed and complete but lacks the
         // command word's second byte.
         Bytes p = boot_client::Packet(kMotor, 0, 25);
         return boot_client::Frame(boot_client::Seal(p));
       },
       Kind::kRefused},
      {"length 1 completes at its second byte", [] { return Bytes{0x1B, 0x1D, 0x01, 0x00}; },
       Kind::kRefused},
      {"other command word",
       [] { return boot_client::Frame(boot_client::Seal(boot_client::Packet(kMotor, 5, 26))); },
       Kind::kUnknownRequest},
      {"probe of write-block length",
       [] { return boot_client::Frame(boot_client::Seal(boot_client::Packet(kMotor, 0, 284))); },
       Kind::kUnknownRequest},
      {"write-block of header length",
       [] { return boot_client::Frame(boot_client::Seal(boot_client::Packet(kMotor, 3, 26))); },
       Kind::kUnknownRequest},
      {"a reply word from another controller",
       [] {
         // Command 0x8000 is a reply word; the handler treats it as an unknown request, not as
         // another controller's answer.
         return boot_client::Frame(boot_client::Seal(boot_client::Packet(kMotor, 0x8000, 26)));
       },
       Kind::kUnknownRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHandler handler({kMotor}, Rev1());
    // Neither kind is answered and neither writes flash. Each case uses a fresh handler, so it
    // records exactly one event.
    EXPECT_TRUE(Feed(handler, c.frame()).transmissions.empty());
    ASSERT_EQ(handler.events().size(), 1u);
    EXPECT_EQ(handler.events()[0].kind, c.kind);
    EXPECT_TRUE(handler.Flash(kMotor)->Bytes().empty());
    // The line still works afterwards.
    EXPECT_EQ(PacketsOf(Feed(handler, boot_client::Frame(boot_client::ProbePacket(kMotor)))).size(), 1u);
  }
}

TEST(RequestHandler, FindsFramesAnywhereInTheStream) {
  const Bytes probe = boot_client::Frame(boot_client::ProbePacket(kMotor));
  const Bytes block = boot_client::Frame(boot_client::WriteBlockPacket(kMotor, 27, Bytes(256, 0x1B)));

  // Split at every byte, ESC and its partner included.
  for (std::size_t cut = 0; cut <= block.size(); ++cut) {
    // cut runs from 0 to the full size, so at each end one of the two feeds is empty; the single
    // reply may come from either feed.
    RequestHandler handler({kMotor}, Rev1());
    const HandlerOutput first = handler.Feed(block.data(), cut, {});
    const HandlerOutput second = handler.Feed(block.data() + cut, block.size() - cut, {});
    ASSERT_EQ(PacketsOf(first).size() + PacketsOf(second).size(), 1u) << "cut at " << cut;
    // Whatever the split, block 27 is stored, giving 28 × 256 bytes of flash.
    ASSERT_EQ(handler.Flash(kMotor)->Bytes().size(), 28u * 256);
  }

  RequestHandler handler({kMotor}, Rev1());
  Bytes stream;
  // Two frames in one chunk are both answered.
  stream.insert(stream.end(), probe.begin(), probe.end());
  stream.insert(stream.end(), block.begin(), block.end());
  // A frame cut short and restarted by ESC GS counts from the restart.
  stream.insert(stream.end(), probe.begin(), probe.begin() + 12);
  stream.insert(stream.end(), probe.begin(), probe.end());
  // A frame that claims 0xFFFF bytes is given up at its 286th byte; the bytes
  // after it are ignored until the next ESC GS.
  stream.insert(stream.end(), {0xFF, 0x1B, 0x1D, 0xFF, 0xFF});
  // The two length bytes plus 284 zeros reach 286 and end the frame; the remaining 6 zeros are
  // dropped.
  stream.insert(stream.end(), 290, 0x00);
  stream.insert(stream.end(), probe.begin(), probe.end());
  const std::vector<Bytes> replies = PacketsOf(Feed(handler, stream));
  // The four replies come from the two whole frames, the restarted probe, and the probe after the
  // abandoned frame; the cut and abandoned frames add no reply and no event.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(boot_client::Get16(replies[0], 24), 0x8000);
  EXPECT_EQ(boot_client::Get16(replies[1], 24), 0x8003);
  EXPECT_EQ(boot_client::Get16(replies[2], 24), 0x8000);
  EXPECT_EQ(boot_client::Get16(replies[3], 24), 0x8000);
  EXPECT_EQ(handler.events().size(), 4u);
}

// What a fault does to the replies to a probe and to three write-blocks.
struct FaultCase {
  std::string name;
  FaultOptions faults;
  // check receives the four outputs in order (the probe, then blocks 0 to 2) and the handler as it
  // stands afterwards.
  std::function<void(const std::vector<HandlerOutput>&, const RequestHandler&)> check;
};

class FaultModes : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultModes, DoWhatTheySay) {
  RequestHandler handler({kMotor}, GetParam().faults);
  std::vector<HandlerOutput> outs;
  outs.push_back(Feed(handler, boot_client::Frame(boot_client::ProbePacket(kMotor))));
  for (std::uint8_t block = 0; block < 3; ++block) {
    outs.push_back(
        Feed(handler, boot_client::Frame(boot_client::WriteBlockPacket(kMotor, block, Pattern(block)))));
  }
  GetParam().check(outs, handler);
}

FaultOptions With(const std::function<void(FaultOptions&)>& set) {
  FaultOptions f = Rev1();
  set(f);
  return f;
}

std::uint16_t CommandOf(const Bytes& packet) { return boot_client::Get16(packet, 24); }

bool AllBlocksStored(const RequestHandler& handler) {
  // The three patterns back to back, 768 bytes, must match flash from its first byte.
  Bytes image;
  for (std::uint8_t b = 0; b < 3; ++b) {
    const Bytes part = Pattern(b);
    image.insert(image.end(), part.begin(), part.end());
  }
  return handler.Flash(kMotor)->HoldsImage(image);
}

const std::vector<FaultCase> kFaultCases = {
    {"none",
     Rev1(),
     [](const auto& outs, const auto& handler) {
       for (std::size_t i = 0; i < outs.size(); ++i) {
         const auto packets = PacketsOf(outs[i]);
         ASSERT_EQ(packets.size(), 1u);
         EXPECT_TRUE(boot_client::Valid(packets[0]));
         // Without faults, a revision-1 handler answers the probe with 0x8000 and each block with
         // 0x8003, each a bare 26-byte header.
         EXPECT_EQ(CommandOf(packets[0]), i == 0 ? 0x8000 : 0x8003);
         EXPECT_EQ(packets[0].size(), 26u);
       }
       EXPECT_TRUE(AllBlocksStored(handler));
     }},
    {"silent",
     With([](auto& f) { f.silent = true; }),
     [](const auto& outs, const auto& handler) {
       for (const auto& out : outs) EXPECT_TRUE(out.transmissions.empty());
       // Silence still records every request as an event, but none is answered and no block is
       // stored.
       ASSERT_EQ(handler.events().size(), 4u);
       for (const auto& e : handler.events()) EXPECT_FALSE(e.answered);
       EXPECT_TRUE(handler.Flash(kMotor)->Bytes().empty());
     }},
    {"never acknowledge",
     With([](auto& f) { f.never_acknowledge = true; }),
     [](const auto& outs, const auto& handler) {
       EXPECT_EQ(PacketsOf(outs[0]).size(), 1u);
       for (std::size_t i = 1; i < outs.size(); ++i) EXPECT_TRUE(outs[i].transmissions.empty());
       // Withholding acknowledgements also withholds the write, so flash stays empty.
       EXPECT_TRUE(handler.Flash(kMotor)->Bytes().empty());
     }},
    {"drop the first two acknowledgements",
     With([](auto& f) { f.drop_first_acks = 2; }),
     [](const auto& outs, const auto& handler) {
       EXPECT_EQ(PacketsOf(outs[0]).size(), 1u);  // probe replies are not acknowledgements
       // The acknowledgements for blocks 0 and 1 are dropped, yet all three blocks are stored and
       // the third is answered.
       EXPECT_TRUE(outs[1].transmissions.empty());
       EXPECT_TRUE(outs[2].transmissions.empty());
       EXPECT_EQ(PacketsOf(outs[3]).size(), 1u);
       EXPECT_TRUE(AllBlocksStored(handler));
       EXPECT_FALSE(handler.events()[1].answered);
       EXPECT_TRUE(handler.events()[3].answered);
     }},
    {"corrupt the crc of every second reply",
     With([](auto& f) { f.corrupt_crc_every = 2; }),
     [](const auto& outs, const auto& handler) {
       for (std::size_t i = 0; i < outs.size(); ++i) {
         const auto packets = PacketsOf(outs[i]);
         ASSERT_EQ(packets.size(), 1u);
         // Every second reply, counting from 0, has a bad CRC: replies 1 and 3 fail Valid, while 0
         // and 2 pass.
         EXPECT_EQ(boot_client::Valid(packets[0]), i % 2 == 0) << "reply " << i;
       }
       EXPECT_TRUE(AllBlocksStored(handler));
     }},
    {"one byte at a time",
     With([](auto& f) {
       f.byte_at_a_time = true;
       f.byte_gap = std::chrono::microseconds{700};
       f.flash_write_time = std::chrono::microseconds{5000};
     }),
     [](const auto& outs, const auto&) {
       for (std::size_t i = 0; i < outs.size(); ++i) {
         const auto& ts = outs[i].transmissions;
         ASSERT_EQ(PacketsOf(outs[i]).size(), 1u);
         // Each frame byte goes out in its own transmission.
         ASSERT_EQ(ts.size(), boot_client::Frame(PacketsOf(outs[i])[0]).size());
         for (std::size_t k = 0; k < ts.size(); ++k) {
           EXPECT_EQ(ts[k].bytes.size(), 1u);
           // The first byte waits 0 µs for the probe and the 5000 µs flash write time for
           // acknowledgements; every later byte waits the 700 µs gap.
           const auto want = k > 0 ? 700 : (i == 0 ? 0 : 5000);
           EXPECT_EQ(ts[k].delay_before.count(), want);
         }
         EXPECT_EQ(PacketsOf(outs[i]).size(), 1u);
       }
     }},
    {"echo the request, then reply later",
     With([](auto& f) { f.echo_request = true; }),
     [](const auto& outs, const auto&) {
       for (std::size_t i = 0; i < outs.size(); ++i) {
         const auto& ts = outs[i].transmissions;
         ASSERT_EQ(ts.size(), 2u);
         // The echo goes out at once and the reply 20000 µs later, the default echo gap this case
         // relies on.
         EXPECT_EQ(ts[0].delay_before.count(), 0);
         EXPECT_EQ(ts[1].delay_before.count(), 20000);
         boot_client::Reader echo;
         echo.Feed(ts[0].bytes);
         ASSERT_EQ(echo.packets.size(), 1u);
         EXPECT_EQ(CommandOf(echo.packets[0]), i == 0 ? 0 : 3);
         EXPECT_TRUE(boot_client::Valid(echo.packets[0]));
         EXPECT_EQ(PacketsOf(outs[i]).size(), 2u);
       }
     }},
    {"echo the request in the same write",
     With([](auto& f) {
       f.echo_request = true;
       f.echo_gap = std::chrono::microseconds{0};
     }),
     [](const auto& outs, const auto&) {
       const auto packets = PacketsOf(outs[1]);
       // With a zero gap, echo and reply share one transmission: request 3 first, then 0x8003.
       ASSERT_EQ(outs[1].transmissions.size(), 1u);
       ASSERT_EQ(packets.size(), 2u);
       EXPECT_EQ(CommandOf(packets[0]), 3);
       EXPECT_EQ(CommandOf(packets[1]), 0x8003);
     }},
    {"junk around each reply",
     With([](auto& f) { f.junk_bytes = 40; }),
     [](const auto& outs, const auto& handler) {
       for (const auto& out : outs) {
         ASSERT_EQ(out.transmissions.size(), 1u);
         const Bytes& bytes = out.transmissions[0].bytes;
         ASSERT_EQ(PacketsOf(out).size(), 1u);
         // Setting junk_bytes to 40 adds 80 bytes around each reply frame.
         EXPECT_EQ(bytes.size(), boot_client::Frame(PacketsOf(out)[0]).size() + 80u);
         // The junk never opens a frame: the only ESC GS is the reply's own.
         std::size_t starts = 0;
         bool stray_esc = false;
         for (std::size_t k = 0; k + 1 < bytes.size(); ++k) {
           if (bytes[k] == 0x1B && bytes[k + 1] == 0x1D) ++starts;
           if (bytes[k] == 0x1B && bytes[k + 1] != 0x1D && bytes[k + 1] != 0x1C) stray_esc = true;
         }
         EXPECT_EQ(starts, 1u);
         // The junk contains ESC bytes not followed by GS or 0x1C, which a receiver must skip
         // without opening a frame.
         EXPECT_TRUE(stray_esc);
         const auto packets = PacketsOf(out);
         ASSERT_EQ(packets.size(), 1u);
         EXPECT_TRUE(boot_client::Valid(packets[0]));
       }
       EXPECT_TRUE(AllBlocksStored(handler));
     }},
    {"acknowledge naming another block",
     With([](auto& f) { f.ack_other_block = true; }),
     [](const auto& outs, const auto&) {
       EXPECT_EQ(PacketsOf(outs[0])[0].size(), 26u);
       for (std::uint16_t block = 0; block < 3; ++block) {
         const Bytes ack = PacketsOf(outs[block + 1u])[0];
         // This acknowledgement is 28 bytes, the header plus a block number, and the number names
         // block + 1 instead of the block written.
         ASSERT_EQ(ack.size(), 28u);
         EXPECT_TRUE(boot_client::Valid(ack));
         EXPECT_EQ(CommandOf(ack), 0x8003);
         EXPECT_EQ(boot_client::Get16(ack, 26), block + 1);
       }
     }},
    {"two replies in one write",
     With([](auto& f) { f.double_reply = true; }),
     [](const auto& outs, const auto&) {
       for (const auto& out : outs) {
         ASSERT_EQ(out.transmissions.size(), 1u);
         const auto packets = PacketsOf(out);
         ASSERT_EQ(packets.size(), 2u);
         EXPECT_EQ(packets[0], packets[1]);
       }
     }},
    {"flash write time delays acknowledgements only",
     With([](auto& f) { f.flash_write_time = std::chrono::microseconds{12000}; }),
     [](const auto& outs, const auto&) {
       EXPECT_EQ(outs[0].transmissions[0].delay_before.count(), 0);
       // flash_write_time delays only block acknowledgements: the probe reply goes at 0, the first
       // acknowledgement after 12000 µs.
       EXPECT_EQ(outs[1].transmissions[0].delay_before.count(), 12000);
     }},
    {"hang up after two acknowledgements",
     With([](auto& f) { f.hang_up_after_acks = 2; }),
     [](const auto& outs, const auto& handler) {
       EXPECT_FALSE(outs[1].hang_up);
       // The second acknowledgement still goes out along with the hang-up. After it, the third
       // block gets no reply, no event and no storage, leaving 512 bytes.
       EXPECT_TRUE(outs[2].hang_up);
       EXPECT_EQ(PacketsOf(outs[2]).size(), 1u);  // the last ack still goes out
       EXPECT_TRUE(outs[3].transmissions.empty());
       EXPECT_EQ(handler.events().size(), 3u);
       EXPECT_EQ(handler.Flash(kMotor)->Bytes().size(), 512u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, FaultModes, ::testing::ValuesIn(kFaultCases),
                         [](const auto& test_info) {
                           // Replaces each character that is not a letter or digit with an
                           // underscore, so that "two replies in one write" becomes
                           // two_replies_in_one_write, since test names may not hold spaces.
                           std::string name;
                           for (char c : test_info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace

namespace {

// A product taken out answers nothing, even to a frame it had half received;
// the next one put in is a blank product with its own faults.
TEST(RequestHandler, ProductTakenOutAnswersNothingAndTheNextIsBlank) {
  RequestHandler handler({kMotor});
  const Bytes block0 = boot_client::Frame(boot_client::WriteBlockPacket(kMotor, 0, Pattern(1)));
  const Bytes probe = boot_client::Frame(boot_client::ProbePacket(kMotor));
  Feed(handler, probe);
  Feed(handler, block0);
  ASSERT_EQ(handler.Flash(kMotor)->Bytes().size(), 256u);

  // Half a probe, then the product goes: the rest of it reaches nothing.
  Feed(handler, Bytes(probe.begin(), probe.begin() + 10));
  // The ten bytes fed before TakeOut go with the product, so the rest of that probe and a whole
  // new probe both go unanswered and unrecorded.
  handler.TakeOut();
  EXPECT_FALSE(handler.product_in());
  EXPECT_TRUE(Feed(handler, Bytes(probe.begin() + 10, probe.end())).transmissions.empty());
  EXPECT_TRUE(Feed(handler, probe).transmissions.empty());
  EXPECT_EQ(handler.events().size(), 2u);

  // The new product refuses block 0 and is counted as the second product; its flash starts empty.
  handler.PutIn(FaultOptions{.refuse_block = 0});
  EXPECT_EQ(handler.products(), 2u);
  EXPECT_TRUE(handler.Flash(kMotor)->Bytes().empty());
  EXPECT_EQ(PacketsOf(Feed(handler, probe)).size(), 1u);
  // Its session starts afresh (block 0 is the next expected), and its fault holds.
  const std::vector<Bytes> refusal = PacketsOf(Feed(handler, block0));
  ASSERT_EQ(refusal.size(), 1u);
  // 0xC003 is the refusal of a write-block, and the refused block is not stored.
  EXPECT_EQ(boot_client::Get16(refusal[0], 24), 0xC003);
  EXPECT_TRUE(handler.Flash(kMotor)->Bytes().empty());
  ASSERT_EQ(handler.events().size(), 4u);
  // Events carry the number of the product that received them: 1 for the first, 2 for the last.
  EXPECT_EQ(handler.events()[0].product, 1u);
  EXPECT_EQ(handler.events()[3].product, 2u);
  EXPECT_TRUE(handler.events()[3].refused);
}

}  // namespace
