// The run's events, in order, on the virtual clock: what every front end (the
// window's renderer, the command line, a run log) is built on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/run/run_fixture.h"

namespace pkgflash::run::testing {
namespace {

using protocol::BootCmdWriteBlock;

// Every end outside the four listed reads "other", so an unexpected end shows up in a mismatch.
std::string OutcomeText(RunEnd end) {
  switch (end) {
    case RunEnd::Completed: return "completed";
    case RunEnd::TimedOut: return "timed out";
    case RunEnd::Refused: return "refused";
    case RunEnd::Cancelled: return "cancelled";
    default: return "other";
  }
}

// One short text per event, with the fields a front end relies on.
std::vector<std::string> Texts(const std::vector<RunEvent>& events) {
  std::vector<std::string> texts;
  for (const RunEvent& event : events) {
    // std::visit picks the lambda that matches the event's alternative, so each event type needs
    // its own lambda here.
    texts.push_back(std::visit(
        Overloaded{
            [](const RunStarted& e) { return "started " + e.port_name; },
            [](const EntryBegun& e) {
              return "begun " + std::to_string(e.entry) + "/" + std::to_string(e.file_count) + " " +
                     std::to_string(e.size) + " B " + e.description;
            },
            [](const AwaitingBootloader& e) { return "awaiting " + std::to_string(e.entry); },
            [](const BootloaderAnswered& e) { return "answered rev " + std::to_string(e.revision); },
            [](const BlockSent& e) {
              // The resend count is added only when it is not zero: the third send of block 0
              // reads "sent 0 at 0 resend 2".
              return "sent " + std::to_string(e.block) + " at " + std::to_string(e.offset) +
                     (e.resend ? " resend " + std::to_string(e.resend) : std::string());
            },
            [](const BlockAcknowledged& e) {
              return "acked " + std::to_string(e.block) + " done " + std::to_string(e.done) +
                     (e.after_resend ? " after resend" : "");
            },
            [](const EntryChecked& e) { return "checked " + std::to_string(e.entry); },
            [](const RunStopping& e) { return "stopping " + OutcomeText(e.outcome); },
            [](const RunEnded& e) {
              std::string text = "ended " + OutcomeText(e.outcome) + " " + e.port_name;
              // Only an end that names an entry carries where the run stopped; a negative entry
              // leaves those fields out.
              if (e.entry >= 0) {
                text += " entry " + std::to_string(e.entry) + " block " + std::to_string(e.block) + " phase " +
                        std::to_string(e.phase) + " sends " + std::to_string(e.sends);
              }
              // The refusal reason appears only for a refused run.
              if (e.outcome == RunEnd::Refused) text += " reason " + std::to_string(e.refusal_reason);
              return text;
            },
        },
        event));
  }
  return texts;
}

struct EventCase {
  // Also the instance's test name, through the name generator below.
  const char* name;
  DevicePort::Responder responder;
  std::vector<std::string> events;
};
// Lets the test framework print a failing case by its name instead of the responder's bytes.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// A revision-2 bootloader that refuses block 1 for a read-back that differs.
void RefuseBlockOne(const Request& r, DevicePort& port) {
  if (r.command == BootCmdWriteBlock && r.block == 1) {
    // Refuses block 1 with reason 1, which the Refusal case expects as "block 1 ... reason 1".
    port.Deliver(Rev2Refusal(1, 1, r.target_id));
  } else {
    DevicePort::AnswerEverythingRev2(r, port);
  }
}

// Answers the probe, then stores nothing.
void NeverAcknowledge(const Request& r, DevicePort& port) {
  // Write-block requests get no reply, so block 0 goes out five times, the first send and four
  // resends, before the run times out.
  if (r.command != BootCmdWriteBlock) DevicePort::AnswerEverything(r, port);
}

// A revision-2 bootloader that stores every block and never answers the image check.
void NeverCheck(const Request& r, DevicePort& port) {
  if (r.command != protocol::BootCmdCheckImage) DevicePort::AnswerEverythingRev2(r, port);
}

class RunEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(RunEvents, FollowTheRunInOrder) {
  const EventCase& c = GetParam();
  // One 300-byte entry gives two blocks: 256 bytes, then the last 44, seen as "done 256" and "done
  // 300".
  RunHarness h({{300, 0x11, "A"}});
  h.port->responder = c.responder;
  // Started on COM7, so the port name in the start and end events comes from the click.
  h.Click("COM7");
  h.RunToEnd();
  EXPECT_EQ(Texts(h.recorder.events), c.events);
}

// The revision-1 run has no "checked" event. The image-check timeout ends in phase 2 at block 2
// after five sends, and the refusal ends after one send of block 1.
INSTANTIATE_TEST_SUITE_P(
    Ends, RunEvents,
    ::testing::Values(
        EventCase{"Revision2Success", DevicePort::AnswerEverythingRev2,
                  {"started COM7", "begun 0/1 300 B A", "awaiting 0", "answered rev 2", "sent 0 at 0",
                   "acked 0 done 256", "sent 1 at 256", "acked 1 done 300", "checked 0", "stopping completed",
                   "ended completed COM7"}},
        EventCase{"Revision1Success", DevicePort::AnswerEverything,
                  {"started COM7", "begun 0/1 300 B A", "awaiting 0", "answered rev 1", "sent 0 at 0",
                   "acked 0 done 256", "sent 1 at 256", "acked 1 done 300", "stopping completed",
                   "ended completed COM7"}},
        EventCase{"TimeOut", NeverAcknowledge,
                  {"started COM7", "begun 0/1 300 B A", "awaiting 0", "answered rev 1", "sent 0 at 0",
                   "sent 0 at 0 resend 1", "sent 0 at 0 resend 2", "sent 0 at 0 resend 3", "sent 0 at 0 resend 4",
                   "stopping timed out", "ended timed out COM7 entry 0 block 0 phase 1 sends 5"}},
        EventCase{"ImageCheckTimeOut", NeverCheck,
                  {"started COM7", "begun 0/1 300 B A", "awaiting 0", "answered rev 2", "sent 0 at 0",
                   "acked 0 done 256", "sent 1 at 256", "acked 1 done 300", "stopping timed out",
                   "ended timed out COM7 entry 0 block 2 phase 2 sends 5"}},
        EventCase{"Refusal", RefuseBlockOne,
                  {"started COM7", "begun 0/1 300 B A", "awaiting 0", "answered rev 2", "sent 0 at 0",
                   "acked 0 done 256", "sent 1 at 256", "stopping refused",
                   "ended refused COM7 entry 0 block 1 phase 1 sends 1 reason 1"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Two entries: each is begun and awaited in turn, and a cancel while probing
// for the second ends naming it and counting its probes alone.
TEST(RunEventsOfTwoEntries, EachEntryIsBegunAndACancelNamesTheEntryItStopped) {
  RunHarness h({{10, 0x11, "A"}, {10, 0x22, "B"}});
  int probes_of_b = 0;
  // Entry A is answered in full. B's probes are only counted, so the run keeps probing for B until
  // the second click.
  h.port->responder = [&probes_of_b](const Request& r, DevicePort& port) {
    if (r.target_id == TargetOf(0x11)) DevicePort::AnswerEverythingRev2(r, port);
    if (r.target_id == TargetOf(0x22) && r.command == protocol::BootCmdProbe) probes_of_b += 1;
  };
  h.Click();
  h.RunFor(2000);
  // The run is still active after 2 s, so this click cancels it.
  h.Click();
  const std::vector<std::string> texts = Texts(h.recorder.events);
  // Guards the slice of the last four texts below.
  ASSERT_GE(texts.size(), 4u);
  // The end's send count equals the probes the device saw for B, so A's probes are not counted in
  // it.
  EXPECT_EQ(std::vector<std::string>(texts.end() - 4, texts.end()),
            (std::vector<std::string>{"begun 1/2 10 B B", "awaiting 1", "stopping cancelled",
                                      "ended cancelled COM1 entry 1 block 0 phase 0 sends " +
                                          std::to_string(probes_of_b)}));
  EXPECT_GT(probes_of_b, 10);  // one each 100 ms for most of the 2 s
}

}  // namespace
}  // namespace pkgflash::run::testing
