// The completion gate and the log failure: a run whose records cannot be
// written never shows its success, and never ends as cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "run/run_loop.h"
#include "run/run_texts.h"
#include "tests/run/run_fixture.h"

namespace pkgflash::run::testing {
namespace {

// Says what it is told, and what the run had reported when it was asked.
class FakeGate final : public CompletionGate {
 public:
  FakeGate(const EventRecorder& events, const DevicePort& port, bool agrees)
      : events_(events), port_(port), agrees_(agrees) {}
  bool MayComplete() override {
    asked += 1;
    ended_when_asked = std::any_of(events_.events.begin(), events_.events.end(), [](const RunEvent& e) {
      return std::holds_alternative<RunStopping>(e) || std::holds_alternative<RunEnded>(e);
    });
    port_open_when_asked = port_.IsOpen();
    return agrees_;
  }

  int asked = 0;
  bool ended_when_asked = false;
  bool port_open_when_asked = false;

 private:
  const EventRecorder& events_;
  const DevicePort& port_;
  bool agrees_;
};

std::vector<RunEnded> Ends(const EventRecorder& events) {
  std::vector<RunEnded> ends;
  for (const RunEvent& e : events.events) {
    if (const auto* ended = std::get_if<RunEnded>(&e)) ends.push_back(*ended);
  }
  return ends;
}

struct GateCase {
  const char* name;
  unsigned revision;
  std::uint32_t last_size;  // 0: the last entry has an empty image
};

class GateAtCompletion : public ::testing::TestWithParam<GateCase> {};

// Revision 1's last entry ends only with the run, revision 2's at its image
// check, an empty image at its probe reply: the gate is asked in each, once,
// while the run is still on.
TEST_P(GateAtCompletion, ARefusingGateEndsTheRunAsALogFailureAtTheLastEntry) {
  const GateCase& c = GetParam();
  RunHarness h({{600, 1, "a"}, {c.last_size, 2, "b"}});
  if (c.revision == 2) h.port->responder = DevicePort::AnswerEverythingRev2;
  FakeGate gate(h.recorder, *h.port, false);
  h.controller.SetCompletionGate(&gate);
  h.Click();
  h.RunToEnd();

  EXPECT_EQ(gate.asked, 1);
  EXPECT_FALSE(gate.ended_when_asked);
  EXPECT_TRUE(gate.port_open_when_asked);
  EXPECT_EQ(h.controller.last_end(), RunEnd::LogFailed);
  EXPECT_FALSE(h.controller.state().run_active);
  const std::vector<RunEnded> ends = Ends(h.recorder);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].outcome, RunEnd::LogFailed);
  EXPECT_EQ(ends[0].entry, 1);
  EXPECT_EQ(ends[0].target_id, TargetOf(2));

  EXPECT_EQ(h.view.status_text, std::string(kStatusLogFailed));
  EXPECT_TRUE(h.view.messages.empty());  // the front end's box names the log
  EXPECT_NE(h.view.files_progress, 100);
  for (const std::string& line : h.log) {
    EXPECT_EQ(line.find(kStatusCompleted), std::string::npos) << line;
    EXPECT_EQ(line.find(kMessageCompleted), std::string::npos) << line;
  }
  EXPECT_FALSE(h.port->IsOpen());
  EXPECT_FALSE(h.timer_proto.enabled());
  EXPECT_FALSE(h.timer_boot.enabled());
}

TEST_P(GateAtCompletion, AnAgreeingGateLetsTheRunComplete) {
  const GateCase& c = GetParam();
  RunHarness h({{600, 1, "a"}, {c.last_size, 2, "b"}});
  if (c.revision == 2) h.port->responder = DevicePort::AnswerEverythingRev2;
  FakeGate gate(h.recorder, *h.port, true);
  h.controller.SetCompletionGate(&gate);
  h.Click();
  h.RunToEnd();
  EXPECT_EQ(gate.asked, 1);
  EXPECT_EQ(h.controller.last_end(), RunEnd::Completed);
  EXPECT_EQ(h.view.status_text, std::string(kStatusCompleted));
}

INSTANTIATE_TEST_SUITE_P(Ends, GateAtCompletion,
                         ::testing::Values(GateCase{"revision_1", 1, 300}, GateCase{"revision_2", 2, 300},
                                           GateCase{"empty_last_image", 1, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A run that fails before its end never asks the gate.
TEST(CompletionGate, IsNotAskedForARunThatFails) {
  RunHarness h({{256, 1, "a"}});
  h.port->responder = DevicePort::Silent;
  FakeGate gate(h.recorder, *h.port, true);
  h.controller.SetCompletionGate(&gate);
  h.Click();
  h.RunFor(1000);
  h.controller.EndWithTimeout();
  EXPECT_EQ(gate.asked, 0);
  EXPECT_EQ(h.controller.last_end(), RunEnd::TimedOut);
}

// A record that failed mid-run ends that run alone as a log failure, before
// it sends anything more: neither cancelled nor completed.
TEST(CompletionGate, TheLoopEndsARunWhoseRecordFailedAsALogFailure) {
  RunHarness h({{512, 1, "a"}, {256, 2, "b"}});
  bool record_failed = false;
  h.port->responder = [&](const Request& r, DevicePort& port) {
    DevicePort::AnswerEverything(r, port);
    // The first entry's record fails as the second begins.
    if (r.target_id == TargetOf(2)) record_failed = true;
  };
  std::atomic<bool> cancel{false};
  h.Click();
  RunSlot slot{&h.controller, &h.timer_proto.timer, &h.timer_boot.timer, h.port, [&] { return record_failed; }};
  DriveRuns({slot}, h.clock, cancel, {},
            [](const std::vector<serial::Port*>& ports, milliseconds limit, std::vector<bool>& ready) {
              ready.assign(1, ports[0]->WaitReadable(limit));
            });

  EXPECT_EQ(h.controller.last_end(), RunEnd::LogFailed);
  const std::vector<RunEnded> ends = Ends(h.recorder);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].entry, 1);
  EXPECT_EQ(h.view.status_text, std::string(kStatusLogFailed));
  EXPECT_TRUE(h.view.messages.empty());
  EXPECT_EQ(std::count_if(h.port->requests.begin(), h.port->requests.end(),
                          [](const Request& r) { return r.target_id == TargetOf(2); }),
            1);  // the probe that answered for the failure, and nothing after it
  EXPECT_FALSE(h.port->IsOpen());
}

}  // namespace
}  // namespace pkgflash::run::testing
