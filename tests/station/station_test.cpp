#include "station/station.h"

#include <gtest/gtest.h>

#include "protocol/boot_packet.h"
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

}  // namespace
}  // namespace pkgflash::station::testing
