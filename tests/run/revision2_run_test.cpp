// The run with revision-2 bootloaders, the mends that hold for every
// bootloader, and a port that goes away, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "protocol/boot_words.h"
#include "tests/run/run_fixture.h"

namespace pkgflash::run::testing {
namespace {

using protocol::BootCmdCheckImage;
using protocol::BootCmdProbe;
using protocol::BootCmdWriteBlock;

std::vector<std::uint16_t> BlocksSent(const DevicePort& port) {
  std::vector<std::uint16_t> blocks;
  for (const Request& r : port.requests) {
    if (r.command == BootCmdWriteBlock) blocks.push_back(r.block);
  }
  return blocks;
}

std::size_t CountOf(const Log& log, const std::string& entry) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
}

Bytes Joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "Блок N" in Windows-1251.
const std::string kDescription = "\xC1\xEB\xEE\xEA 1";

TEST(Revision2Run, BlocksAreAcknowledgedByNumberThenTheImageIsCheckedAndTheRunCompletes) {
  RunHarness h({{1000, 1, kDescription}});
  h.port->responder = DevicePort::AnswerEverythingRev2;
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 1, 2, 3}));
  // The check follows 3 ms after the poll that took the last acknowledgement.
  EXPECT_EQ(h.TimesOf(BootCmdWriteBlock), (std::vector<double>{113, 123, 133, 143}));
  EXPECT_EQ(h.TimesOf(BootCmdCheckImage), (std::vector<double>{153}));
  const Request& check = h.port->requests.back();
  EXPECT_EQ(check.length, 32);
  EXPECT_EQ(check.image_size, 1000u);
  const Bytes image = ImageOf(h.package.entries[0]);
  EXPECT_EQ(check.image_crc, protocol::ComputeImageCrc(image.data(), 1000));
  EXPECT_EQ(check.target_id, TargetOf(1));
  EXPECT_EQ(CountOf(h.log, "checked entry 0"), 1u);
  // The window shows what it shows for an older bootloader.
  EXPECT_EQ(h.view.cur_file_positions, (std::vector<int>{0, 0, 25, 51, 76}));
  EXPECT_EQ(h.view.status_text, "Пакет успешно загружен в изделие !");
  EXPECT_EQ(h.view.messages, (std::vector<std::string>{"Загрузка удачно завершена ! | Удачно !"}));
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

// A product's staged image, changed from the package's (a serial number
// patched in, say): its bytes go out, and the image check names its size
// and CRC, never the package's.
TEST(Revision2Run, ChangedStagedImageIsWhatIsSentAndChecked) {
  RunHarness h({{300, 1, "a"}, {300, 2, "b"}});
  h.port->responder = DevicePort::AnswerEverythingRev2;
  Bytes changed = ImageOf(h.package.entries[1]);
  changed[260] ^= 0x5A;
  changed.push_back(0x42);  // one byte longer: a block more
  ProductImages images = ProductImages::Of(h.package);
  images.Replace(1, StagedImage::Changed(changed));
  h.controller.Start("COM1", "38400", images);
  h.RunToEnd();
  ASSERT_EQ(h.controller.last_end(), RunEnd::Completed);
  std::vector<Request> checks, second_blocks;
  for (const Request& r : h.port->requests) {
    if (r.command == BootCmdCheckImage) checks.push_back(r);
    if (r.command == BootCmdWriteBlock && r.target_id == TargetOf(2)) second_blocks.push_back(r);
  }
  ASSERT_EQ(checks.size(), 2u);
  const Bytes own = ImageOf(h.package.entries[0]);
  EXPECT_EQ(checks[0].image_size, 300u);
  EXPECT_EQ(checks[0].image_crc, protocol::ComputeImageCrc(own.data(), 300));
  EXPECT_EQ(checks[1].image_size, 301u);
  EXPECT_EQ(checks[1].image_crc, protocol::ComputeImageCrc(changed.data(), 301));
  ASSERT_EQ(second_blocks.size(), 2u);
  EXPECT_EQ(second_blocks[1].data[260 - 256], changed[260]);
  EXPECT_EQ(second_blocks[1].data[300 - 256], 0x42);
}

// An image holding serial numbers goes only to a bootloader that confirms
// it: one of revision 1 is refused before the entry's first block, and the
// window says why.
TEST(Revision2Run, ImageThatMustBeCheckedIsRefusedToARevisionOneBootloaderBeforeItsFirstBlock) {
  RunHarness h({{300, 1, "a"}, {300, 2, "b"}});
  ProductImages images = ProductImages::Of(h.package);
  images.Replace(1, StagedImage::Serialized(ImageOf(h.package.entries[1]), {{"sn", 7}}));
  // Entry 1 (no serial) goes to a revision-1 bootloader as ever.
  h.controller.Start("COM1", "38400", images);
  h.RunToEnd();
  EXPECT_EQ(h.controller.last_end(), RunEnd::Refused);
  std::size_t second_blocks = 0;
  for (const Request& r : h.port->requests) {
    if (r.command == BootCmdWriteBlock && r.target_id == TargetOf(2)) second_blocks += 1;
  }
  EXPECT_EQ(second_blocks, 0u);
  EXPECT_EQ(BlocksSent(*h.port).size(), 2u);
  const auto* ended = std::get_if<RunEnded>(&h.recorder.events.back());
  ASSERT_NE(ended, nullptr);
  EXPECT_TRUE(ended->cannot_confirm);
  EXPECT_EQ(ended->entry, 1);
  EXPECT_EQ(h.view.messages,
            (std::vector<std::string>{"Контроллер «b» (02020202020202020202020202020202): загрузчик (версия 1) не может "
                                      "подтвердить прошивку с серийным номером ! | Ошибка !"}));
}

// Issue fault 1: block 1's acknowledgement comes 0.7 s late, after the resend,
// and the controller acknowledges the resent copy too; the last block's write
// fails and is never acknowledged. The late second acknowledgement of block 1
// must not count for block 2, nor block 2's for block 3.
TEST(Revision2Run, LateAcknowledgementCountsOnlyForItsOwnBlockAndAnUnacknowledgedLastBlockTimesOut) {
  RunHarness h({{1024, 1, "a"}});
  int sends_of_block_1 = 0;
  h.port->responder = [&](const Request& r, DevicePort& port) {
    if (r.command == BootCmdWriteBlock && r.block == 1) {
      // The first copy's acknowledgement at +700 ms, the resent copy's 30 ms after it.
      port.Deliver(Rev2Ack(1, r.target_id), milliseconds(++sends_of_block_1 == 1 ? 700 : 230));
    } else if (r.command == BootCmdWriteBlock && r.block == 2) {
      // Written after the resent copy of block 1 was answered, in a read of its own.
      port.Deliver(Rev2Ack(2, r.target_id), milliseconds(30));
    } else if (r.command == BootCmdWriteBlock && r.block == 3) {
      // The write of the last block fails: no answer.
    } else {
      DevicePort::AnswerEverythingRev2(r, port);
    }
  };
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 1, 1, 2, 3, 3, 3, 3, 3}));
  EXPECT_TRUE(h.TimesOf(BootCmdCheckImage).empty());
  EXPECT_EQ(h.controller.last_end(), RunEnd::TimedOut);
  EXPECT_EQ(h.view.messages, (std::vector<std::string>{"Таймаут во время загрузки ! | Ошибка !"}));
}

// Replies the transfer of block 1 ignores: each comes first, alone in its read,
// and the controller then acknowledges block 1 properly 20 ms later.
struct IgnoredCase {
  const char* name;
  Bytes reply;
};
void PrintTo(const IgnoredCase& c, std::ostream* os) { *os << c.name; }

class Revision2Ignores : public ::testing::TestWithParam<IgnoredCase> {};

TEST_P(Revision2Ignores, AndTheBlockIsAcknowledgedByItsOwnReply) {
  RunHarness h({{512, 1, "a"}});
  h.port->responder = [&](const Request& r, DevicePort& port) {
    if (r.command == BootCmdWriteBlock && r.block == 1) {
      port.Deliver(GetParam().reply);
      port.Deliver(Rev2Ack(1, r.target_id), milliseconds(20));
    } else {
      DevicePort::AnswerEverythingRev2(r, port);
    }
  };
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 1}));
  // The proper acknowledgement, not the ignored reply, moved the run on.
  EXPECT_EQ(h.TimesOf(BootCmdCheckImage), (std::vector<double>{153}));
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Revision2Ignores,
    ::testing::Values(IgnoredCase{"DuplicateOfTheBlockBefore", Rev2Ack(0)},
                      IgnoredCase{"AcknowledgementOfALaterBlock", Rev2Ack(2)},
                      IgnoredCase{"HeaderOnlyAcknowledgement", ReplyFrame(0x8003)},
                      IgnoredCase{"RefusalOfAnotherBlock", Rev2Refusal(0, 3)},
                      IgnoredCase{"CheckResultWhileTransferring", CheckFailed()},
                      IgnoredCase{"ProbeReplyWhileTransferring", Rev2ProbeReply()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Revision2Run, TwoAcknowledgementsOfTheBlockInOneReadAdvanceOnce) {
  RunHarness h({{1000, 1, "a"}});
  h.port->responder = [](const Request& r, DevicePort& port) {
    if (r.command == BootCmdWriteBlock && r.block == 0) {
      port.Deliver(Joined(Rev2Ack(0, r.target_id), Rev2Ack(0, r.target_id)));
    } else {
      DevicePort::AnswerEverythingRev2(r, port);
    }
  };
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

struct RefusalCase {
  std::uint16_t reason;
  const char* text;
};

TEST(Revision2Run, RefusalOfTheBlockBeingSentEndsTheRunNamingControllerBlockAndReason) {
  const std::vector<RefusalCase> cases = {
      {1, "прочитанное из памяти не совпадает с записанным"},
      {2, "блок вне области программы"},
      {3, "блок не следующий по порядку"},
      {9, "причина 9"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.reason);
    RunHarness h({{1000, 0xAB, kDescription}});
    h.port->responder = [&](const Request& r, DevicePort& port) {
      if (r.command == BootCmdWriteBlock && r.block == 2) {
        port.Deliver(Rev2Refusal(2, c.reason, r.target_id));
      } else {
        DevicePort::AnswerEverythingRev2(r, port);
      }
    };
    h.Click();
    h.RunToEnd();
    EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 1, 2}));
    EXPECT_EQ(h.controller.last_end(), RunEnd::Refused);
    EXPECT_EQ(h.view.messages,
              (std::vector<std::string>{"Контроллер «Блок 1» (abababababababababababababababab) отказался принять блок 3: " +
                                        std::string(c.text) + " ! | Ошибка !"}));
    EXPECT_EQ(h.view.status_text, "Контроллер отказался принять прошивку !");
    const Log end(h.log.end() - 7, h.log.end());
    EXPECT_EQ(Log(end.begin(), end.begin() + 5), (Log{"TimerProto off", "TimerBoot off", "ButtonOpen on",
                                                       "ButtonBootCancel Загрузить !", "close"}));
    EXPECT_FALSE(h.timer_boot.enabled());
  }
}

TEST(Revision2Run, FailedImageCheckEndsTheRunNamingTheController) {
  RunHarness h({{300, 0x01, kDescription}, {300, 2, "b"}});
  h.port->responder = [](const Request& r, DevicePort& port) {
    if (r.command == BootCmdCheckImage) {
      port.Deliver(CheckFailed(r.target_id));
    } else {
      DevicePort::AnswerEverythingRev2(r, port);
    }
  };
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(h.controller.last_end(), RunEnd::CheckFailed);
  EXPECT_EQ(h.view.messages,
            (std::vector<std::string>{
                "Контроллер «Блок 1» (01010101010101010101010101010101): прошивка в памяти не совпадает с образом ! | "
                "Ошибка !"}));
  EXPECT_EQ(h.view.status_text, "Прошивка в контроллере не совпадает с образом !");
  EXPECT_EQ(CountOf(h.log, "checked entry 0"), 0u);
  // The second entry is never begun.
  for (const Request& r : h.port->requests) EXPECT_EQ(r.target_id, TargetOf(1));
}

TEST(Revision2Run, UnansweredImageCheckIsSentFiveTimesThenTimesOut) {
  RunHarness h({{300, 1, "a"}});
  h.port->responder = [](const Request& r, DevicePort& port) {
    if (r.command != BootCmdCheckImage) DevicePort::AnswerEverythingRev2(r, port);
  };
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(h.TimesOf(BootCmdCheckImage), (std::vector<double>{133, 633, 1133, 1633, 2133}));
  EXPECT_EQ(h.clock.ElapsedMs(), 2633);
  EXPECT_EQ(h.controller.last_end(), RunEnd::TimedOut);
  EXPECT_EQ(h.view.messages, (std::vector<std::string>{"Таймаут во время загрузки ! | Ошибка !"}));
}

TEST(Revision2Run, RevisionIsDecidedPerEntryFromItsProbeReply) {
  // Entry 0's controller speaks revision 2, entry 1's revision 1, entry 2's
  // revision 2 again.
  RunHarness h({{300, 1, "a"}, {300, 2, "b"}, {300, 3, "c"}});
  h.port->responder = [](const Request& r, DevicePort& port) {
    if (r.target_id == TargetOf(2)) {
      DevicePort::AnswerEverything(r, port);
    } else {
      DevicePort::AnswerEverythingRev2(r, port);
    }
  };
  h.Click();
  h.RunToEnd();
  std::map<std::uint8_t, int> checks;
  for (const Request& r : h.port->requests) {
    if (r.command == BootCmdCheckImage) ++checks[r.target_id[0]];
  }
  EXPECT_EQ(checks, (std::map<std::uint8_t, int>{{1, 1}, {3, 1}}));
  EXPECT_EQ(CountOf(h.log, "checked entry 0") + CountOf(h.log, "checked entry 2"), 2u);
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

TEST(Revision2Run, EmptyImageIsNeitherWrittenNorChecked) {
  RunHarness h({{0, 1, "a"}, {300, 2, "b"}});
  h.port->responder = DevicePort::AnswerEverythingRev2;
  h.Click();
  h.RunToEnd();
  std::vector<std::pair<std::uint16_t, std::uint8_t>> sent;
  for (const Request& r : h.port->requests) sent.emplace_back(r.command, r.target_id[0]);
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{
                      {BootCmdProbe, 1}, {BootCmdProbe, 2}, {BootCmdWriteBlock, 2}, {BootCmdWriteBlock, 2},
                      {BootCmdCheckImage, 2}}));
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

// Revision 1 keeps its rules; a block acknowledged only after its resend is
// reported, since the acknowledgement may be the first copy's.
TEST(Revision1Run, AcknowledgementAfterAResendIsReportedOncePerSuchBlock) {
  RunHarness h({{768, 1, "a"}});
  bool dropped = false;
  h.port->responder = [&](const Request& r, DevicePort& port) {
    if (r.command == BootCmdWriteBlock && r.block == 1 && !dropped) {
      dropped = true;  // the first acknowledgement of block 1 is lost
    } else {
      DevicePort::AnswerEverything(r, port);
    }
  };
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 1, 1, 2}));
  EXPECT_EQ(CountOf(h.log, "acknowledged after resend, entry 0"), 1u);
  EXPECT_TRUE(h.TimesOf(BootCmdCheckImage).empty());
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

// The frame of `request` as the line echoes it back.
Bytes EchoOf(const Request& request) {
  protocol::PacketBuffer echo;
  echo.set_length(request.length);
  echo.set_command(request.command);
  if (request.command == BootCmdWriteBlock) {
    echo.set_block(request.block);
    std::copy(request.data.begin(), request.data.end(), echo.data());
  }
  protocol::SealPacket(echo, request.target_id);
  Bytes frame(protocol::kFrameBufferSize);
  frame.resize(protocol::EncodeFrame(echo, frame.data()));
  return frame;
}

// Issue fault 2: a half-duplex adapter echoes the request, and the echo and
// the reply arrive in one read.
TEST(EveryRevision, EchoAndReplyInOneReadStillConnectAndTransfer) {
  for (const int revision : {1, 2}) {
    SCOPED_TRACE(revision);
    RunHarness h({{512, 1, "a"}});
    h.port->responder = [&](const Request& r, DevicePort& port) {
      Bytes reply;
      if (r.command == BootCmdProbe) {
        reply = revision == 2 ? Rev2ProbeReply(r.target_id) : ReplyFrame(0x8000, r.target_id);
      } else if (r.command == BootCmdWriteBlock) {
        reply = revision == 2 ? Rev2Ack(r.block, r.target_id) : ReplyFrame(0x8003, r.target_id);
      } else {
        reply = CheckPassed(r.target_id);
      }
      port.Deliver(Joined(EchoOf(r), reply));
    };
    h.Click();
    h.RunToEnd();
    EXPECT_EQ(h.TimesOf(BootCmdProbe), (std::vector<double>{100}));
    EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 1}));
    EXPECT_EQ(h.TimesOf(BootCmdCheckImage).size(), revision == 2 ? 1u : 0u);
    EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
  }
}

// Issue fault 3: at 1200 baud a probe reply takes 250 ms to arrive, longer
// than the 100 ms between probes. The controller answers a probe only when it
// is not busy sending an answer.
TEST(EveryRevision, ReplySlowerThanTheProbePeriodIsNotSpoiledByTheNextProbe) {
  RunHarness h({{256, 1, "a"}});
  double busy_until = 0;
  h.port->responder = [&](const Request& r, DevicePort& port) {
    if (r.command == BootCmdProbe) {
      if (h.clock.ElapsedMs() < busy_until) return;
      busy_until = h.clock.ElapsedMs() + 250;
      const Bytes frame = Rev2ProbeReply(r.target_id);
      const std::size_t third = frame.size() / 3;
      port.Deliver(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(third)));
      port.Deliver(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(third),
                         frame.begin() + static_cast<std::ptrdiff_t>(2 * third)),
                   milliseconds(120));
      port.Deliver(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(2 * third), frame.end()), milliseconds(240));
    } else {
      DevicePort::AnswerEverythingRev2(r, port);
    }
  };
  h.Click();
  h.RunUntil(5000);
  EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

// Issue fault 4: the port goes away. The run ends at once with its own text,
// never in a time-out, never probing for ever.
struct LossCase {
  const char* name;
  double lose_at_ms;
  bool on_write;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class PortLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(PortLoss, EndsTheRunAtOnceNamingThePort) {
  const LossCase& c = GetParam();
  RunHarness h({{4096, 1, "a"}});
  h.port->responder = [&](const Request& r, DevicePort& port) {
    if (h.clock.ElapsedMs() >= c.lose_at_ms) return;  // the device is gone
    DevicePort::AnswerEverythingRev2(r, port);
  };
  h.Click("COM3", "38400");
  h.RunUntil(c.lose_at_ms);
  h.port->Lose("read /dev/ttyUSB0: Input/output error", c.on_write);
  const std::size_t requests_before = h.port->requests.size();
  h.RunFor(120);  // at most one poll or one send later
  EXPECT_FALSE(h.controller.state().run_active);
  EXPECT_EQ(h.controller.last_end(), RunEnd::PortLost);
  EXPECT_EQ(h.controller.port_name(), "COM3");
  EXPECT_EQ(h.controller.port_loss_reason(), "read /dev/ttyUSB0: Input/output error");
  EXPECT_EQ(h.view.messages, (std::vector<std::string>{"Потеряна связь через порт COM3 ! | Ошибка !"}));
  EXPECT_EQ(h.view.status_text, "Связь с контроллером потеряна !");
  EXPECT_FALSE(h.port->IsOpen());
  EXPECT_FALSE(h.timer_boot.enabled());
  EXPECT_FALSE(h.timer_proto.enabled());
  EXPECT_LE(h.port->requests.size(), requests_before + (c.on_write ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Phases, PortLoss,
                         ::testing::Values(LossCase{"ReadWhileProbing", 50, false},
                                           LossCase{"WriteWhileProbing", 50, true},
                                           LossCase{"ReadWhileTransferring", 145, false},
                                           LossCase{"WriteWhileTransferring", 145, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pkgflash::run::testing
