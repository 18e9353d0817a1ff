#include "station/station.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "protocol/boot_packet.h"
#include "runlog/device_of.h"
#include "protocol/boot_words.h"
#include "tests/station/station_fixture.h"

namespace pkgflash::station::testing {
namespace {

using protocol::BootCmdProbe;
using protocol::BootCmdWriteBlock;

bool Is(const Rack& rack, PortPhase phase, std::size_t port = 0) { return rack.status(port).phase == phase; }

// Products put in and taken out one after the other: each is programmed
// once, judged, and the station waits for it to go before the next.
TEST(Station, ProgramsEachProductOnceAndWaitsForItToBeTakenOut) {
  Rack rack({{700, 1, "main"}, {300, 2, "io"}});
  rack.station->Start();
  rack.RunFor(5000);
  EXPECT_TRUE(Is(rack, PortPhase::WaitingForProduct));
  EXPECT_EQ(rack.CountOf(BootCmdWriteBlock), 0u);

  rack.PutIn();
  ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::AwaitingRemoval); }, 5000));
  EXPECT_EQ(rack.status().verdict, Verdict::Good);
  EXPECT_EQ(rack.status().last_end.outcome, run::RunEnd::Completed);
  EXPECT_EQ(rack.status().counters.good, 1u);
  EXPECT_EQ(rack.status().products, 1u);
  const std::size_t blocks = rack.CountOf(BootCmdWriteBlock);
  EXPECT_EQ(blocks, 3u + 2u);
  // The product stays in and its bootloader keeps answering: nothing more is written.
  rack.RunFor(20000);
  EXPECT_TRUE(Is(rack, PortPhase::AwaitingRemoval));
  EXPECT_EQ(rack.CountOf(BootCmdWriteBlock), blocks);

  rack.TakeOut();
  const double out_at = rack.now_ms();
  ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::WaitingForProduct); }, 5000));
  // Silent for the removal silence since its last answer (at most one probe period before).
  EXPECT_GE(rack.now_ms() - out_at, 1900);
  EXPECT_LE(rack.now_ms() - out_at, 2100);

  rack.PutIn();
  ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::AwaitingRemoval); }, 5000));
  EXPECT_EQ(rack.status().verdict, Verdict::Good);
  EXPECT_EQ(rack.status().counters.good, 2u);
  EXPECT_EQ(rack.status().counters.bad, 0u);
  EXPECT_EQ(rack.status().products, 2u);
  EXPECT_EQ(rack.station->totals().good, 2u);
  EXPECT_EQ(rack.CountOf(BootCmdWriteBlock), 2 * blocks);
  EXPECT_EQ(rack.seen.Phases(0),
            (std::vector<PortPhase>{PortPhase::WaitingForProduct, PortPhase::Programming, PortPhase::AwaitingRemoval,
                                    PortPhase::WaitingForProduct, PortPhase::Programming,
                                    PortPhase::AwaitingRemoval}));
}

// Only the first entry's controller says that the product is still in: a
// controller of another id answering the probes on the line (a product next
// to it, a bus fault) does not keep a product that was taken out "in".
TEST(Station, ForeignControllerAnsweringDoesNotKeepATakenOutProductIn) {
  Rack rack({{300, 1, "main"}});
  rack.station->Start();
  rack.PutIn();
  ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::AwaitingRemoval); }, 5000));
  const double out_at = rack.now_ms();
  rack.PutIn(0, [](const Request& request, DevicePort& port) {
    if (request.command == BootCmdProbe) {
      port.Deliver(run::testing::ReplyFrame(protocol::kProbeReply, run::testing::TargetOf(0x77)));
    }
  });
  ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::WaitingForProduct); }, 5000));
  EXPECT_LE(rack.now_ms() - out_at, 2100);
  EXPECT_EQ(rack.status().counters.good, 1u);
}

// A product that failed keeps answering its probes while it stays in: it is
// never programmed again until it has been silent, taken out.
TEST(Station, FailedProductIsNotProgrammedAgainWhileItStaysIn) {
  Rack rack({{1000, 1, "main"}});
  rack.station->Start();
  rack.PutIn(0, RefusesBlock(2));
  ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::AwaitingRemoval); }, 5000));
  EXPECT_EQ(rack.status().verdict, Verdict::Bad);
  EXPECT_EQ(rack.status().last_end.outcome, run::RunEnd::Refused);
  EXPECT_EQ(rack.status().last_end.block, 2);
  EXPECT_EQ(rack.status().counters.bad, 1u);
  const std::size_t blocks = rack.CountOf(BootCmdWriteBlock);
  const std::size_t probes = rack.CountOf(BootCmdProbe);

  rack.RunFor(30000);
  EXPECT_TRUE(Is(rack, PortPhase::AwaitingRemoval));
  EXPECT_EQ(rack.CountOf(BootCmdWriteBlock), blocks);
  // Probed every 100 ms meanwhile.
  EXPECT_NEAR(static_cast<double>(rack.CountOf(BootCmdProbe) - probes), 300, 2);

  rack.TakeOut();
  rack.RunFor(2500);
  EXPECT_TRUE(Is(rack, PortPhase::WaitingForProduct));
  rack.PutIn();
  ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::AwaitingRemoval); }, 5000));
  EXPECT_EQ(rack.status().verdict, Verdict::Good);
  EXPECT_EQ(rack.status().counters.good, 1u);
  EXPECT_EQ(rack.status().counters.bad, 1u);
  EXPECT_EQ(rack.status().products, 2u);
  EXPECT_EQ(rack.station->LastHour(rack.clock.Now()).good, 1u);
  EXPECT_EQ(rack.station->LastHour(rack.clock.Now()).bad, 1u);
  EXPECT_EQ(rack.station->LastHour(rack.clock.Now() + std::chrono::minutes(61)).bad, 0u);
}

// The silence is counted from the last answer: a controller that answers
// only now and then is still in.
TEST(Station, RemovalNeedsTheWholeSilenceSinceTheLastAnswer) {
  Rack rack({{256, 1, "main"}});
  rack.station->Start();
  rack.PutIn();
  ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::AwaitingRemoval); }, 5000));
  // From now on it answers one probe in 15 (every 1.5 s).
  int probe = 0;
  rack.PutIn(0, [&probe](const Request& request, DevicePort& port) {
    if (request.command == BootCmdProbe && ++probe % 15 == 0) DevicePort::AnswerEverythingRev2(request, port);
  });
  rack.RunFor(20000);
  EXPECT_TRUE(Is(rack, PortPhase::AwaitingRemoval));
  EXPECT_EQ(rack.status().products, 1u);

  rack.TakeOut();
  ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::WaitingForProduct); }, 5000));
  EXPECT_EQ(rack.CountOf(BootCmdWriteBlock), 1u);
}

// A port lost with no product in: no product, nothing counted; the port is
// tried again and waits for products. Lost while programming: the product
// is bad, and once the port is back it is first waited out.
TEST(Station, PortLostWhileWaitingIsNoProductButWhileProgrammingIsABadOne) {
  {
    Rack rack({{1000, 1, "main"}});
    rack.station->Start();
    rack.RunFor(1000);
    rack.device().Lose("read COM1: Input/output error", false);
    ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::Unavailable); }, 1000));
    EXPECT_EQ(rack.status().unavailable_reason, "read COM1: Input/output error");
    EXPECT_EQ(rack.status().products, 0u);
    EXPECT_EQ(rack.status().verdict, Verdict::None);
    EXPECT_EQ(rack.station->totals().bad, 0u);
    rack.device().lost_reason.reset();
    const int opens = rack.device().opens;
    rack.RunFor(1100);  // the reopen period
    EXPECT_EQ(rack.device().opens, opens + 1);
    EXPECT_TRUE(Is(rack, PortPhase::WaitingForProduct));
  }
  {
    Rack rack({{1000, 1, "main"}});
    rack.station->Start();
    // The port goes with the third block's send.
    rack.PutIn(0, [&rack](const Request& request, DevicePort& port) {
      if (request.command == BootCmdWriteBlock && request.block == 2) {
        port.Lose("write COM1: Input/output error", true);
        return;
      }
      DevicePort::AnswerEverythingRev2(request, port);
    });
    ASSERT_TRUE(rack.RunUntil([&] { return rack.status().verdict != Verdict::None; }, 5000));
    EXPECT_EQ(rack.status().verdict, Verdict::Bad);
    EXPECT_EQ(rack.status().last_end.outcome, run::RunEnd::PortLost);
    EXPECT_TRUE(Is(rack, PortPhase::Unavailable));
    EXPECT_EQ(rack.status().counters.bad, 1u);
    const std::size_t blocks = rack.CountOf(BootCmdWriteBlock);
    rack.device().lost_reason.reset();
    rack.PutIn();  // the same product, answering
    rack.RunFor(10000);
    EXPECT_TRUE(Is(rack, PortPhase::AwaitingRemoval));
    EXPECT_EQ(rack.CountOf(BootCmdWriteBlock), blocks);
    rack.TakeOut();
    rack.RunFor(2500);
    EXPECT_TRUE(Is(rack, PortPhase::WaitingForProduct));
  }
}

// A port that cannot be opened is Unavailable with the system's words and
// tried again every reopen period; the others run meanwhile.
TEST(Station, UnopenablePortIsTriedAgainWhileTheOthersRun) {
  Rack rack({{256, 1, "main"}}, 2);
  rack.device(0).fail_at_stage = 0;
  rack.station->Start();
  EXPECT_TRUE(Is(rack, PortPhase::Unavailable, 0));
  EXPECT_EQ(rack.status(0).unavailable_reason, "no such device");
  rack.PutIn(1);
  rack.RunFor(3500);
  EXPECT_EQ(rack.device(0).opens, 4);  // at 0, 1, 2 and 3 s
  EXPECT_EQ(rack.status(1).counters.good, 1u);
  EXPECT_EQ(rack.station->totals().good, 1u);
  rack.device(0).fail_at_stage.reset();
  rack.RunFor(1000);
  EXPECT_TRUE(Is(rack, PortPhase::WaitingForProduct, 0));
  EXPECT_EQ(rack.status(0).unavailable_reason, "");
  // Told once while unavailable, not at every try.
  std::size_t unavailable = 0;
  for (const PortStatus& status : rack.seen.changes[0]) unavailable += status.phase == PortPhase::Unavailable;
  EXPECT_EQ(unavailable, 1u);
}

// Only the first entry's controller is waited for without a limit; a later
// one that never answers makes the product bad. Each wait says since when,
// on the station's clock, it has gone on.
TEST(Station, LaterEntriesHaveAProbeLimit) {
  StationSettings settings;
  settings.later_entry_probe_limit = milliseconds(3000);
  Rack rack({{256, 1, "main"}, {256, 2, "io"}}, 1, settings);
  const auto waited_ms = [&] {
    const auto since = rack.status().waiting_since;
    return since ? std::chrono::duration<double, std::milli>(rack.clock.Now() - *since).count() : -1.0;
  };
  rack.station->Start();
  rack.RunFor(60000);
  EXPECT_TRUE(Is(rack, PortPhase::WaitingForProduct));
  EXPECT_NEAR(waited_ms(), 60000, 200);
  rack.PutIn(0, [](const Request& request, DevicePort& port) {
    if (request.target_id == run::testing::TargetOf(1)) DevicePort::AnswerEverythingRev2(request, port);
  });
  const double in_at = rack.now_ms();
  ASSERT_TRUE(rack.RunUntil([&] { return rack.status().entry == 1 && waited_ms() >= 1000; }, 10000));
  EXPECT_TRUE(Is(rack, PortPhase::Programming));
  EXPECT_LE(waited_ms(), rack.now_ms() - in_at);
  ASSERT_TRUE(rack.RunUntil([&] { return rack.status().verdict != Verdict::None; }, 10000));
  EXPECT_FALSE(rack.status().waiting_since.has_value());
  EXPECT_EQ(rack.status().last_end.outcome, run::RunEnd::TimedOut);
  EXPECT_EQ(rack.status().last_end.entry, 1);
  // The limit counts from the second entry's first probe, at most a probe
  // period and a few milliseconds after the product went in.
  EXPECT_GE(rack.now_ms() - in_at, 3000);
  EXPECT_LE(rack.now_ms() - in_at, 3110);
  EXPECT_EQ(rack.status().counters.bad, 1u);
}

// Stop cancels a product being programmed: it is neither good nor bad, the
// ports are closed, and nothing runs any more.
TEST(Station, StopCancelsTheRunInProgressWithoutAVerdict) {
  Rack rack({{20000, 1, "main"}});
  rack.station->Start();
  rack.PutIn();
  ASSERT_TRUE(rack.RunUntil([&] { return rack.status().entry_percent >= 20; }, 5000));
  rack.station->Stop();
  EXPECT_TRUE(Is(rack, PortPhase::Stopped));
  EXPECT_EQ(rack.status().last_end.outcome, run::RunEnd::Cancelled);
  EXPECT_EQ(rack.status().verdict, Verdict::None);
  EXPECT_EQ(rack.status().products, 1u);
  EXPECT_EQ(rack.station->totals().good + rack.station->totals().bad, 0u);
  EXPECT_FALSE(rack.device().IsOpen());
  const std::size_t requests = rack.device().requests.size();
  rack.RunFor(1000);
  EXPECT_EQ(rack.device().requests.size(), requests);
}

// The observer hears of the progress once per whole percent, and Turn(0)
// never waits.
TEST(Station, ProgressIsToldOncePerPercentAndTurnZeroNeverWaits) {
  Rack rack({{100 * 256, 1, "main"}});
  rack.station->Start();
  rack.PutIn();
  ASSERT_TRUE(rack.RunUntil([&] { return Is(rack, PortPhase::AwaitingRemoval); }, 10000));
  std::vector<int> percents;
  for (const PortStatus& status : rack.seen.changes[0]) {
    if (status.phase == PortPhase::Programming) percents.push_back(status.entry_percent);
  }
  ASSERT_FALSE(percents.empty());
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]);
  EXPECT_EQ(percents.back(), 100);
  EXPECT_GT(rack.seen.run_events[0], 200u);

  rack.waits.clear();
  for (int i = 0; i < 50; ++i) rack.station->Turn(milliseconds(0));
  for (const milliseconds wait : rack.waits) EXPECT_EQ(wait.count(), 0);
}

// A record that cannot be written ends the product's run at once: it is
// bad, and the station says so for the front end to stop it.
TEST(Station, RecordThatCannotBeWrittenEndsTheRunAsBad) {
  auto full = runlog::LogSession::Open(runlog::RecordTargets::LogOnly("/dev/full"), "0");
  ASSERT_TRUE(full) << full.error().message;
  Rack rack({{1000, 1, "main"}, {1000, 2, "io"}}, 1, {},
            StationLog{.session = full->get(), .package_path = "p.pkg", .package_sha256 = std::string(64, '0'), .package_signer = {}});
  rack.station->Start();
  rack.RunFor(1000);
  EXPECT_FALSE(rack.station->log_failure());  // nothing is recorded while no product is in
  rack.PutIn();
  ASSERT_TRUE(rack.RunUntil([&] { return rack.status().verdict != Verdict::None; }, 5000));
  EXPECT_EQ(rack.status().verdict, Verdict::Bad);
  EXPECT_TRUE(rack.status().last_log_failed);
  EXPECT_EQ(rack.status().counters.bad, 1u);
  ASSERT_TRUE(rack.station->log_failure());
  // The first entry's record failed: the second entry was never written.
  for (const Request& request : rack.device().requests) EXPECT_NE(request.target_id, run::testing::TargetOf(2));
}

#ifndef _WIN32
// The station's records name a port's device as `program` names it: the
// path the port's name opens ("COM1" is /dev/ttyS0 here), not the name.
TEST(Station, RecordsNameTheDeviceAsProgramDoes) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("station-device-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".jsonl");
  std::filesystem::remove(file);
  {
    auto session = runlog::LogSession::Open(runlog::RecordTargets::LogOnly(file.string()), "0");
    ASSERT_TRUE(session) << session.error().message;
    Rack rack({{300, 1, "main"}}, 1, {},
              StationLog{.session = session->get(), .package_path = "p.pkg", .package_sha256 = std::string(64, '0'), .package_signer = {}});
    rack.station->Start();
    rack.PutIn();
    ASSERT_TRUE(rack.RunUntil([&] { return rack.status().verdict != Verdict::None; }, 5000));
    EXPECT_EQ(rack.status().verdict, Verdict::Good);
    rack.station->Stop();
  }
  const std::string device = "\"device\":{\"path\":\"" + runlog::DeviceOf("/dev/ttyS0").path + "\"";
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_NE(line.find("\"port\":\"COM1\""), std::string::npos) << line;
    EXPECT_NE(line.find(device), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 2u);  // the entry and the product
  std::filesystem::remove(file);
}
#endif

}  // namespace
}  // namespace pkgflash::station::testing
