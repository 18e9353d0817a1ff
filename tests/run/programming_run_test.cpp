#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run/run_texts.h"
#include "tests/run/run_fixture.h"

namespace pkgflash::run::testing {
namespace {

using protocol::BootCmdProbe;
using protocol::BootCmdWriteBlock;
constexpr std::uint16_t kProbeReply = 0x8000;
constexpr std::uint16_t kBlockReply = 0x8003;

// "Блок N" in Windows-1251, as the loader leaves a description.
std::string BlockDescription(char digit) { return std::string("\xC1\xEB\xEE\xEA ") + digit; }

std::vector<std::uint16_t> BlocksSent(const DevicePort& port) {
  std::vector<std::uint16_t> blocks;
  for (const Request& r : port.requests) {
    if (r.command == BootCmdWriteBlock) blocks.push_back(r.block);
  }
  return blocks;
}

// Each entry's blocks, joined, as the device received them.
Bytes Received(const DevicePort& port, const TargetId& target) {
  Bytes all;
  for (const Request& r : port.requests) {
    if (r.command == BootCmdWriteBlock && r.target_id == target) {
      all.insert(all.end(), r.data.begin(), r.data.end());
    }
  }
  return all;
}

bool Contains(const Log& log, const std::string& entry) {
  return std::find(log.begin(), log.end(), entry) != log.end();
}

TEST(ProgrammingRun, OneEntryIsProbedThenSentInBlocksWithTheWindowTimingAndCompletes) {
  RunHarness h({{1000, 1, BlockDescription('1')}});
  h.Click("COM3", "115200");
  EXPECT_EQ(h.log.front(), "open COM3 115200");
  h.RunToEnd();

  // A probe 100 ms after the start; the poll at 110 ms takes the reply, and each
  // block follows 3 ms after the poll that took the reply before it.
  EXPECT_EQ(h.TimesOf(BootCmdProbe), (std::vector<double>{100}));
  EXPECT_EQ(h.TimesOf(BootCmdWriteBlock), (std::vector<double>{113, 123, 133, 143}));
  EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(h.clock.ElapsedMs(), 150);

  // The image, then erased flash to the end of the last block.
  Bytes expected = ImageOf(h.package.entries[0]);
  expected.resize(1024, 0xFF);
  EXPECT_EQ(Received(*h.port, TargetOf(1)), expected);
  for (const Request& r : h.port->requests) {
    EXPECT_EQ(r.target_id, TargetOf(1));
    EXPECT_EQ(r.length, r.command == BootCmdProbe ? 26 : 284);
  }

  EXPECT_EQ(h.view.cur_file_positions, (std::vector<int>{0, 0, 25, 51, 76}));
  EXPECT_EQ(h.view.files_caption, "Файлы: 1/1");
  EXPECT_EQ(h.view.files_progress, 100);
  EXPECT_EQ(h.view.file_desc_caption, "Текущий: Блок 1");
  EXPECT_EQ(h.view.cur_file_progress, 76);
  EXPECT_EQ(h.view.status_text, "Пакет успешно загружен в изделие !");
  EXPECT_EQ(h.view.messages, (std::vector<std::string>{"Загрузка удачно завершена ! | Удачно !"}));
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
  EXPECT_EQ(h.controller.state().current_file, 1);

  // The start and the end, step by step.
  const Log start(h.log.begin(), h.log.begin() + 15);
  EXPECT_EQ(start, (Log{"open COM3 115200", "ButtonOpen off", "ButtonBootCancel Отмента",
                        "LabelFiles Файлы: 1/1", "ProgressBarFiles 0", "LabelFileDesc Текущий: Блок 1",
                        "ProgressBarCurFile 0", "TimerProto on", "TimerBoot 100 ms", "TimerBoot on",
                        "status Ожидание ответа контроллера...", "send probe", "TimerBoot off",
                        "TimerBoot 3 ms", "TimerBoot on"}));
  const Log end(h.log.end() - 9, h.log.end());
  EXPECT_EQ(end, (Log{"TimerProto off", "TimerBoot off", "LabelFiles Файлы: 1/1", "ProgressBarFiles 100",
                      "ButtonOpen on", "ButtonBootCancel Загрузить !", "close",
                      "status Пакет успешно загружен в изделие !",
                      "box Загрузка удачно завершена ! | Удачно !"}));
}

struct BlockCase {
  std::uint32_t size;
  std::size_t blocks;
  int last_position;  // ProgressBarCurFile at the last send
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class BlockSplit : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockSplit, ImageGoesOutInWholeBlocksAndTheEntryEndsWhenOffsetReachesSize) {
  const BlockCase& c = GetParam();
  RunHarness h({{c.size, 7, "x"}});
  h.Click();
  h.RunToEnd();
  std::vector<std::uint16_t> expected_blocks(c.blocks);
  for (std::size_t i = 0; i < c.blocks; ++i) expected_blocks[i] = static_cast<std::uint16_t>(i);
  EXPECT_EQ(BlocksSent(*h.port), expected_blocks);
  EXPECT_EQ(h.view.cur_file_progress, c.last_position);
  EXPECT_EQ(h.controller.state().offset, static_cast<std::int32_t>(c.blocks * 256));
  Bytes expected = ImageOf(h.package.entries[0]);
  expected.resize(c.blocks * 256, 0xFF);
  EXPECT_EQ(Received(*h.port, TargetOf(7)), expected);
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockSplit,
                         ::testing::Values(BlockCase{512, 2, 50}, BlockCase{1000, 4, 76}, BlockCase{1, 1, 0},
                                           BlockCase{257, 2, 99}, BlockCase{500000, 1954, 99}),
                         [](const auto& param_info) { return "size_" + std::to_string(param_info.param.size); });

TEST(ProgrammingRun, ThreeEntriesEachBeginWithItsTextsAndProbesWithItsTarget) {
  RunHarness h({{300, 1, BlockDescription('1')}, {200, 2, BlockDescription('2')}, {100, 3, BlockDescription('3')}});
  h.Click();
  // Entry 0: probe at 100, blocks at 113 and 123, the last acknowledgement taken at 130.
  h.RunUntil(130);
  EXPECT_EQ(h.view.files_caption, "Файлы: 2/3");
  EXPECT_EQ(h.view.files_progress, 33);
  EXPECT_EQ(h.view.file_desc_caption, "Текущий: Блок 2");
  EXPECT_EQ(h.view.cur_file_progress, 0);
  EXPECT_EQ(h.view.status_text, "Ожидание ответа контроллера...");
  EXPECT_EQ(h.controller.state().phase, WaitingForBootloader);
  h.RunToEnd();

  std::vector<std::pair<double, std::uint8_t>> probes;
  for (const Request& r : h.port->requests) {
    if (r.command == BootCmdProbe) probes.emplace_back(r.at_ms, r.target_id[0]);
  }
  // Each entry's first probe 100 ms after its BeginFile.
  EXPECT_EQ(probes, (std::vector<std::pair<double, std::uint8_t>>{{100, 1}, {230, 2}, {350, 3}}));
  EXPECT_TRUE(Contains(h.log, "ProgressBarFiles 66"));
  EXPECT_TRUE(Contains(h.log, "LabelFiles Файлы: 3/3"));
  EXPECT_EQ(h.view.file_desc_caption, "Текущий: Блок 3");
  for (std::uint8_t t = 1; t <= 3; ++t) {
    Bytes expected = ImageOf(h.package.entries[t - 1]);
    expected.resize(expected.size() <= 256 ? 256 : 512, 0xFF);
    EXPECT_EQ(Received(*h.port, TargetOf(t)), expected) << "entry " << int(t);
  }
  EXPECT_EQ(h.view.files_progress, 100);
  EXPECT_EQ(h.view.status_text, "Пакет успешно загружен в изделие !");
}

TEST(ProgrammingRun, WithoutABootloaderProbesEvery100MsUntilCancelled) {
  RunHarness h({{1000, 1, BlockDescription('1')}});
  h.port->responder = DevicePort::Silent;
  h.Click();
  h.RunUntil(60000);
  const std::vector<double> probes = h.TimesOf(BootCmdProbe);
  ASSERT_EQ(probes.size(), 600u);
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i], 100.0 * double(i + 1));
  EXPECT_EQ(h.view.status_text, "Ожидание ответа контроллера...");

  const std::size_t before = h.log.size();
  h.Click();
  EXPECT_EQ(h.LogFrom(before), (Log{"TimerProto off", "TimerBoot off", "ButtonOpen on",
                                    "ButtonBootCancel Загрузить !", "close",
                                    "status Программирование прервано !"}));
  EXPECT_TRUE(h.view.messages.empty());
  EXPECT_FALSE(h.controller.state().run_active);
  EXPECT_FALSE(h.port->IsOpen());
  EXPECT_EQ(h.view.files_caption, "Файлы: 1/1");  // kept as it was
  EXPECT_EQ(h.controller.last_end(), RunEnd::Cancelled);
  h.RunFor(1000);
  EXPECT_EQ(h.TimesOf(BootCmdProbe).size(), 600u);
}

TEST(ProgrammingRun, CancelWhileTransferringKeepsTheBars) {
  RunHarness h({{1000, 1, "a"}});
  h.Click();
  h.RunUntil(125);  // blocks 0 and 1 sent
  h.Click();
  EXPECT_EQ(h.view.status_text, "Программирование прервано !");
  EXPECT_EQ(h.view.cur_file_progress, 25);
  EXPECT_EQ(h.view.files_progress, 0);
  EXPECT_FALSE(h.timer_boot.enabled());
  EXPECT_FALSE(h.timer_proto.enabled());
}

TEST(ProgrammingRun, UnacknowledgedBlockIsSentFiveTimesFromTheEndOfEachWriteThenTimesOut) {
  // Entry 0 is programmed; the controller of entry 1 answers the probe and then
  // never acknowledges. Each write holds the run for 75 ms, like a block at 38400 baud.
  RunHarness h({{256, 1, "a"}, {1000, 2, "b"}});
  h.port->write_duration = milliseconds(75);
  h.port->responder = [](const Request& r, DevicePort& port) {
    if (r.target_id == TargetOf(1) || r.command == BootCmdProbe) DevicePort::AnswerEverything(r, port);
  };
  h.Click();
  h.RunToEnd();

  std::vector<double> sends;
  for (const Request& r : h.port->requests) {
    if (r.target_id == TargetOf(2) && r.command == BootCmdWriteBlock) {
      EXPECT_EQ(r.block, 0);
      sends.push_back(r.at_ms);
    }
  }
  ASSERT_EQ(sends.size(), 5u);
  for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_EQ(sends[i] - sends[i - 1], 575) << i;
  // The time-out on the tick 500 ms after the end of the fifth write.
  EXPECT_EQ(h.clock.ElapsedMs(), sends.back() + 575);
  EXPECT_EQ(h.view.status_text, "Таймаут во время загрузки контроллера !");
  EXPECT_EQ(h.view.messages, (std::vector<std::string>{"Таймаут во время загрузки ! | Ошибка !"}));
  const Log end(h.log.end() - 7, h.log.end());
  EXPECT_EQ(end, (Log{"TimerProto off", "TimerBoot off", "ButtonOpen on", "ButtonBootCancel Загрузить !",
                      "close", "status Таймаут во время загрузки контроллера !",
                      "box Таймаут во время загрузки ! | Ошибка !"}));
  EXPECT_EQ(h.view.files_caption, "Файлы: 2/2");
  EXPECT_EQ(h.view.files_progress, 50);
  EXPECT_EQ(h.controller.state().tries_left, 0);
  EXPECT_EQ(h.controller.last_end(), RunEnd::TimedOut);

  // A new start begins again at entry 0 with probing.
  const std::size_t requests_before = h.port->requests.size();
  const double start = h.clock.ElapsedMs();
  h.Click();
  EXPECT_EQ(h.view.files_caption, "Файлы: 1/2");
  EXPECT_EQ(h.view.status_text, "Ожидание ответа контроллера...");
  EXPECT_EQ(h.controller.state().current_file, 0);
  h.RunFor(101);
  ASSERT_GT(h.port->requests.size(), requests_before);
  const Request& first = h.port->requests[requests_before];
  EXPECT_EQ(first.command, BootCmdProbe);
  EXPECT_EQ(first.target_id, TargetOf(1));
  EXPECT_EQ(first.at_ms, start + 100);
}

// A write returns once the line's queue has the bytes, so that a slow line
// does not hold the other ports of a loop: the resend period still counts
// from the block's last byte on the line, and no probe is queued behind one
// the line still carries.
TEST(ProgrammingRun, OnASlowLineTheResendCountsFromTheLastByteOnTheLineAndNoProbeQueuesBehindAnother) {
  RunHarness h({{256, 1, "a"}, {1000, 2, "b"}});
  h.port->queued_duration = milliseconds(400);
  h.port->responder = [](const Request& r, DevicePort& port) {
    if (r.target_id == TargetOf(1) || r.command == BootCmdProbe) DevicePort::AnswerEverything(r, port);
  };
  h.Click();
  h.RunToEnd();
  std::vector<double> sends;
  for (const Request& r : h.port->requests) {
    if (r.target_id == TargetOf(2) && r.command == BootCmdWriteBlock) sends.push_back(r.at_ms);
  }
  ASSERT_EQ(sends.size(), 5u);
  for (std::size_t i = 1; i < sends.size(); ++i) EXPECT_EQ(sends[i] - sends[i - 1], 900) << i;
  EXPECT_EQ(h.controller.last_end(), RunEnd::TimedOut);

  RunHarness silent({{1000, 1, "a"}});
  silent.port->responder = DevicePort::Silent;
  silent.port->queued_duration = milliseconds(250);
  silent.Click();
  silent.RunUntil(1000);
  // Every 100 ms tick that finds the last probe still on the line passes.
  EXPECT_EQ(silent.TimesOf(BootCmdProbe), (std::vector<double>{100, 400, 700, 1000}));
}

// The device's answer to the first request of a kind; every later request is
// answered properly.
struct StrayReplyCase {
  const char* name;
  std::uint16_t spoiled_request;  // the first request of this command gets `reply` instead
  Bytes reply;
};
void PrintTo(const StrayReplyCase& c, std::ostream* os) { *os << c.name; }

class StrayReply : public ::testing::TestWithParam<StrayReplyCase> {};

TEST_P(StrayReply, IsIgnoredAndTheRequestIsRepeatedOnItsPeriod) {
  const StrayReplyCase& c = GetParam();
  RunHarness h({{300, 1, "a"}});
  bool spoiled = false;
  h.port->responder = [&](const Request& r, DevicePort& port) {
    if (r.command == c.spoiled_request && !spoiled) {
      spoiled = true;
      port.Deliver(c.reply);
    } else {
      DevicePort::AnswerEverything(r, port);
    }
  };
  h.Click();
  h.RunToEnd();
  if (c.spoiled_request == BootCmdProbe) {
    // Probing went on: the second probe's reply started the transfer.
    EXPECT_EQ(h.TimesOf(BootCmdProbe), (std::vector<double>{100, 200}));
    EXPECT_EQ(h.TimesOf(BootCmdWriteBlock), (std::vector<double>{213, 223}));
  } else {
    // Block 0 was resent 500 ms after its first send; acknowledged after the
    // resend, the next block waits 500 ms for a second acknowledgement to pass.
    EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 0, 1}));
    EXPECT_EQ(h.TimesOf(BootCmdWriteBlock), (std::vector<double>{113, 613, 1120}));
  }
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, StrayReply,
    ::testing::Values(StrayReplyCase{"AcknowledgementWhileWaiting", BootCmdProbe, ReplyFrame(kBlockReply)},
                      StrayReplyCase{"EchoOfTheProbe", BootCmdProbe, ReplyFrame(BootCmdProbe)},
                      StrayReplyCase{"ProbeReplyWithBadCrc", BootCmdProbe, BadCrcReplyFrame(kProbeReply)},
                      StrayReplyCase{"ProbeReplyWhileTransferring", BootCmdWriteBlock, ReplyFrame(kProbeReply)},
                      StrayReplyCase{"EchoOfTheBlock", BootCmdWriteBlock, ReplyFrame(BootCmdWriteBlock)},
                      StrayReplyCase{"AcknowledgementWithBadCrc", BootCmdWriteBlock,
                                     BadCrcReplyFrame(kBlockReply)},
                      StrayReplyCase{"ReplyWithAnotherFlagBit", BootCmdWriteBlock, ReplyFrame(0x8103)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ProgrammingRun, TwoAcknowledgementsInOneReadAdvanceOnce) {
  RunHarness h({{1000, 1, "a"}});
  h.port->responder = [](const Request& r, DevicePort& port) {
    if (r.command == BootCmdWriteBlock && r.block == 0) {
      Bytes two = ReplyFrame(kBlockReply, r.target_id);
      const Bytes second = ReplyFrame(kBlockReply, r.target_id);
      two.insert(two.end(), second.begin(), second.end());
      port.Deliver(two);
    } else {
      DevicePort::AnswerEverything(r, port);
    }
  };
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

TEST(ProgrammingRun, AcknowledgementNamingAnotherBlockStillAdvances) {
  RunHarness h({{1000, 1, "a"}});
  h.port->responder = [](const Request& r, DevicePort& port) {
    if (r.command == BootCmdWriteBlock) {
      port.Deliver(ReplyFrame(kBlockReply, r.target_id, static_cast<std::uint16_t>(r.block + 40)));
    } else {
      DevicePort::AnswerEverything(r, port);
    }
  };
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(BlocksSent(*h.port), (std::vector<std::uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

// A reply counts only from the controller asked, and only after the request:
// another controller's reply, or one that was waiting before the first probe,
// is passed over, and the time-out counts what came from elsewhere.
TEST(ProgrammingRun, RepliesOfAnotherControllerOrFromBeforeTheProbeAreNotTaken) {
  RunHarness h({{256, 1, "a"}});
  // Waiting before the run: the right controller's probe reply, from earlier.
  h.port->responder = [](const Request& r, DevicePort& port) {
    port.Deliver(ReplyFrame(static_cast<std::uint16_t>(r.command | protocol::BootReplyFlag), TargetOf(9)));
  };
  h.Click();
  h.port->Deliver(ReplyFrame(kProbeReply, TargetOf(1)));
  h.RunFor(1000);
  EXPECT_TRUE(h.TimesOf(BootCmdWriteBlock).empty());
  EXPECT_EQ(h.controller.state().phase, WaitingForBootloader);
  h.controller.EndWithTimeout();
  const auto* ended = std::get_if<RunEnded>(&h.recorder.events.back());
  ASSERT_NE(ended, nullptr);
  // A foreign reply to each probe read so far (the last may still be on its way).
  EXPECT_GE(ended->passed_over.other_controller, 9);
}

TEST(ProgrammingRun, ReplySplitAcrossPollsIsTakenWhenItCompletes) {
  RunHarness h({{256, 1, "a"}});
  h.port->responder = [](const Request& r, DevicePort& port) {
    Bytes frame = ReplyFrame(static_cast<std::uint16_t>(r.command | protocol::BootReplyFlag), r.target_id);
    const Bytes head(frame.begin(), frame.begin() + 12);
    const Bytes tail(frame.begin() + 12, frame.end());
    port.Deliver(head);
    port.Deliver(tail, milliseconds(15));
  };
  h.Click();
  h.RunToEnd();
  // The probe's reply completes at 115 and is taken by the poll at 120.
  EXPECT_EQ(h.TimesOf(BootCmdWriteBlock), (std::vector<double>{123}));
}

TEST(ProgrammingRun, PackageWithoutEntriesIsRefusedBeforeThePortIsOpened) {
  RunHarness h({});
  h.Click();
  EXPECT_EQ(h.log, (Log{"box Пакет не содержит прошивок ! | Ошибка !"}));
  EXPECT_EQ(h.port->opens, 0);
  EXPECT_FALSE(h.controller.state().run_active);
  EXPECT_EQ(h.controller.last_end(), RunEnd::EmptyPackage);
}

TEST(ProgrammingRun, PortThatCannotBeOpenedChangesNothingButTheStagedMessage) {
  RunHarness h({{1000, 1, "a"}});
  h.port->fail_at_stage = 2;
  h.Click("COM3", "38400");
  EXPECT_EQ(h.log, (Log{"open COM3 38400", "box Невозможно открыть порт COM3 (stage 2) !!! | Ошибка !"}));
  EXPECT_FALSE(h.controller.state().run_active);
  EXPECT_EQ(h.controller.last_end(), RunEnd::OpenFailed);
  EXPECT_EQ(h.controller.last_open_stage(), 2);
  EXPECT_EQ(h.view.boot_cancel_caption, "Загрузить !");
  EXPECT_TRUE(h.view.open_enabled);
  EXPECT_FALSE(h.timer_boot.enabled());
  // The next click tries again.
  h.port->fail_at_stage.reset();
  h.Click("COM3", "38400");
  EXPECT_TRUE(h.controller.state().run_active);
}

TEST(ProgrammingRun, EmptyImageIsDoneOnceItsControllerAnswers) {
  RunHarness h({{0, 1, "a"}, {300, 2, "b"}, {0, 3, "c"}});
  h.Click();
  h.RunToEnd();
  std::vector<std::pair<std::uint16_t, std::uint8_t>> sent;
  for (const Request& r : h.port->requests) sent.emplace_back(r.command, r.target_id[0]);
  EXPECT_EQ(sent, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{
                      {BootCmdProbe, 1}, {BootCmdProbe, 2}, {BootCmdWriteBlock, 2}, {BootCmdWriteBlock, 2},
                      {BootCmdProbe, 3}}));
  // The next entry's first probe still comes 100 ms after its BeginFile.
  EXPECT_EQ(h.TimesOf(BootCmdProbe), (std::vector<double>{100, 210, 340}));
  EXPECT_EQ(h.view.files_caption, "Файлы: 3/3");
  EXPECT_EQ(h.view.status_text, "Пакет успешно загружен в изделие !");
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

TEST(ProgrammingRun, TailOfTheLastBlockIsErasedFlashNotTheBytesOfAnEarlierPacket) {
  // A long reply to the first block leaves its bytes in the packet buffer.
  RunHarness h({{300, 1, "a"}});
  h.port->responder = [](const Request& r, DevicePort& port) {
    if (r.command == BootCmdWriteBlock && r.block == 0) {
      protocol::PacketBuffer packet;
      packet.set_length(285);
      packet.set_command(kBlockReply);
      std::fill(packet.data(), packet.data() + 256, std::uint8_t{0x5A});
      protocol::SealPacket(packet, r.target_id);
      Bytes frame(protocol::kFrameBufferSize);
      frame.resize(protocol::EncodeFrame(packet, frame.data()));
      port.Deliver(frame);
    } else {
      DevicePort::AnswerEverything(r, port);
    }
  };
  h.Click();
  h.RunToEnd();
  const Request& last = h.port->requests.back();
  ASSERT_EQ(last.block, 1);
  EXPECT_TRUE(std::all_of(last.data.begin() + 44, last.data.end(), [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
}

}  // namespace
}  // namespace pkgflash::run::testing
