/*
 * Drives a run with DriveRun on the harness's virtual clock and port instead of RunUntil, and
 * checks the send times, the final window texts and that the port ends closed. Each test starts
 * the run with a click and passes DriveRun a cancel flag.
 */
#include "run/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>

#include "run/run_texts.h"
#include "tests/run/run_fixture.h"

namespace pkgflash::run::testing {
namespace {

using protocol::BootCmdProbe;
using protocol::BootCmdWriteBlock;

// Passes the harness's controller, its two inner timers, port and clock to DriveRun.
RunEnd Drive(RunHarness& h, const std::atomic<bool>& cancel, RunLoopOptions options = {}) {
  return DriveRun(h.controller, h.timer_proto.timer, h.timer_boot.timer, *h.port, h.clock, cancel, options);
}

TEST(RunLoop, HandlesEachReplyWhenItArrivesAndSendsTheNextBlock3MsLater) {
  // The 700-byte entry takes three blocks of 256 bytes and the 256-byte entry takes one.
  RunHarness h({{700, 1, "a"}, {256, 2, "b"}});
  // Replies come 7 ms after each request.
  h.port->responder = [](const Request& r, DevicePort& port) {
    // Each reply, of any command, is delivered 7 ms after its request, so the reply to the probe
    // at 100 ms arrives at 107 ms and the first block goes out at 110 ms.
    port.Deliver(ReplyFrame(static_cast<std::uint16_t>(r.command | protocol::BootReplyFlag), r.target_id),
                 milliseconds(7));
  };
  std::atomic<bool> cancel{false};
  h.Click();
  EXPECT_EQ(Drive(h, cancel), RunEnd::Completed);
  EXPECT_EQ(h.TimesOf(BootCmdProbe), (std::vector<double>{100, 237}));
  EXPECT_EQ(h.TimesOf(BootCmdWriteBlock), (std::vector<double>{110, 120, 130, 247}));
  EXPECT_EQ(h.view.status_text, "Пакет успешно загружен в изделие !");
  EXPECT_FALSE(h.port->IsOpen());
}

TEST(RunLoop, ProbeLimitEndsLikeATimeOut) {
  RunHarness h({{256, 1, "a"}, {256, 2, "b"}});
  // Only entry 1's requests are answered; entry 2's probes go unanswered until the probe limit
  // ends the run.
  h.port->responder = [](const Request& r, DevicePort& port) {
    if (r.target_id == TargetOf(1)) DevicePort::AnswerEverything(r, port);
  };
  std::atomic<bool> cancel{false};
  h.Click();
  RunLoopOptions options;
  options.probe_limit = milliseconds(2000);
  EXPECT_EQ(Drive(h, cancel, options), RunEnd::TimedOut);
  // Entry 1 began at 103 ms (probe at 100, block at 103, acknowledged at once);
  // its limit counts from then.
  EXPECT_EQ(h.clock.ElapsedMs(), 2103);
  EXPECT_EQ(h.view.status_text, "Таймаут во время загрузки контроллера !");
  EXPECT_EQ(h.view.messages, (std::vector<std::string>{"Таймаут во время загрузки ! | Ошибка !"}));
  EXPECT_FALSE(h.port->IsOpen());
}

TEST(RunLoop, CancelRequestCancelsTheRun) {
  RunHarness h({{256, 1, "a"}});
  h.port->responder = DevicePort::Silent;
  std::atomic<bool> cancel{false};
  // Sets the cancel flag once the third request is recorded, so exactly three probes go out before
  // DriveRun reports the cancel.
  h.port->responder = [&](const Request&, DevicePort&) {
    if (h.port->requests.size() == 3) cancel = true;
  };
  h.Click();
  EXPECT_EQ(Drive(h, cancel), RunEnd::Cancelled);
  EXPECT_EQ(h.TimesOf(BootCmdProbe).size(), 3u);
  EXPECT_EQ(h.view.status_text, "Программирование прервано !");
  // A cancelled run shows no message box.
  EXPECT_TRUE(h.view.messages.empty());
  EXPECT_FALSE(h.port->IsOpen());
}

}  // namespace
}  // namespace pkgflash::run::testing
