// The rules of a run that writes serial numbers, on a station of played
// devices and a store in memory: reserved before the first block, used only
// with the "programmed" record, back to the pool only while the product
// cannot hold them, void otherwise; revision 1 refused; a store that is down.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "protocol/boot_words.h"
#include "runlog/log_session.h"
#include "serials/product_serials.h"
#include "serials/station_serials.h"
#include "tests/run/run_fixture.h"
#include "tests/station/station_fixture.h"
#include "tests/support/memory_store.h"

namespace pkgflash::serials {
namespace {

using protocol::BootCmdCheckImage;
using protocol::BootCmdProbe;
using protocol::BootCmdWriteBlock;
using run::testing::Bytes;
using run::testing::DevicePort;
using run::testing::Request;
using station::PortPhase;
using station::testing::Rack;
using store::SerialState;

constexpr std::uint64_t kFirst = 1000;

// One port of a station programming a package of two entries, a serial
// number of pool "sn" as u32le at 0x20 of the second entry.
struct SerialRack {
  explicit SerialRack(std::vector<std::string> fields = {"sn:2:0x20:u32le"}) {
    EXPECT_TRUE(store.CreatePool("sn", kFirst, kFirst + 99));
    EXPECT_TRUE(store.CreatePool("mac", 0xA000, 0xA0FF));
    runlog::RecordTargets targets;
    targets.store = &store;
    targets.operator_name = "Petrova";
    session = std::move(*runlog::LogSession::Open(targets, "test"));
    station::StationLog log{session.get(), "p.pkg", std::string(64, '0'), ""};
    rack = std::make_unique<Rack>(std::vector<run::testing::EntrySpec>{{300, 1, "main"}, {300, 2, "io"}}, 1,
                                  station::StationSettings{}, log, &stage);
    for (const std::string& text : fields) parsed.push_back(*ParseSerialField(text));
    EXPECT_TRUE(CheckFields(parsed, rack->package));
    EXPECT_TRUE(CheckPools(store, parsed));
    stage.AddPort(std::make_unique<ProductSerials>(store, rack->package, parsed, store::Holder{"here", 1, "1", "COM1"}));
  }

  // Takes out the product before (the station then waits, its next
  // product's serials reserved) and programs one that answers as
  // `behaviour` does; true when it was judged.
  bool Program(station::testing::ProductBehaviour behaviour = DevicePort::AnswerEverythingRev2) {
    if (!started) rack->station->Start();
    started = true;
    rack->TakeOut();
    rack->RunUntil([&] { return rack->status().phase == PortPhase::WaitingForProduct || rack->station->log_failure(); },
                   20000);
    rack->PutIn(0, std::move(behaviour));
    return rack->RunUntil(
        [&] { return rack->status().phase == PortPhase::AwaitingRemoval || rack->station->log_failure(); }, 20000);
  }

  // The blocks the second entry's controller received, joined.
  Bytes SecondImage() const {
    Bytes image;
    for (const Request& r : rack->device().requests) {
      if (r.command == BootCmdWriteBlock && r.target_id == run::testing::TargetOf(2)) {
        image.insert(image.end(), r.data.begin(), r.data.end());
      }
    }
    return image;
  }

  testing::MemoryStore store;
  std::unique_ptr<runlog::LogSession> session;
  StationSerials stage;
  std::unique_ptr<Rack> rack;
  std::vector<SerialField> parsed;
  bool started = false;
};

TEST(SerialRules, EachProductGetsTheLowestAvailableSerialInItsFlashUsedWithItsProgrammedRecord) {
  SerialRack r;
  ASSERT_TRUE(r.Program());
  ASSERT_TRUE(r.Program());
  EXPECT_EQ(r.rack->station->totals().good, 2u);
  // Both products' second images, one after the other: 1000 then 1001 at 0x20.
  const Bytes sent = r.SecondImage();
  ASSERT_EQ(sent.size(), 4u * 256);
  EXPECT_EQ(Bytes(sent.begin() + 0x20, sent.begin() + 0x24), (Bytes{0xE8, 0x03, 0, 0}));
  EXPECT_EQ(Bytes(sent.begin() + 512 + 0x20, sent.begin() + 512 + 0x24), (Bytes{0xE9, 0x03, 0, 0}));
  EXPECT_EQ(r.store.StateOf("sn", kFirst), SerialState::Used);
  EXPECT_EQ(r.store.StateOf("sn", kFirst + 1), SerialState::Used);
  // The records: the product's serials, the entry's that holds them, the operator.
  ASSERT_EQ(r.store.products.size(), 2u);
  EXPECT_EQ(r.store.products[0].result, runlog::Result::kProgrammed);
  EXPECT_EQ(r.store.products[0].serials, (runlog::Serials{{"sn", kFirst}}));
  EXPECT_EQ(r.store.products[1].serials, (runlog::Serials{{"sn", kFirst + 1}}));
  EXPECT_EQ(r.store.products[1].origin.operator_name, "Petrova");
  ASSERT_EQ(r.store.entries.size(), 4u);
  EXPECT_TRUE(r.store.entries[0].serials.empty());
  EXPECT_EQ(r.store.entries[1].serials, (runlog::Serials{{"sn", kFirst}}));
  EXPECT_EQ(r.rack->status().serials, (run::ImageSerials{{"sn", kFirst + 1}}));
  // Waiting for the next product: its serial is reserved at the start of its run.
  ASSERT_TRUE(r.Program());
  EXPECT_EQ(r.store.StateOf("sn", kFirst + 2), SerialState::Used);
}

TEST(SerialRules, SerialIsReservedAndCommittedBeforeTheFirstBlockOfItsEntry) {
  SerialRack r;
  std::vector<SerialState> at_first_block;
  ASSERT_TRUE(r.Program([&](const Request& request, DevicePort& port) {
    if (request.command == BootCmdWriteBlock && request.target_id == run::testing::TargetOf(2) &&
        at_first_block.empty()) {
      at_first_block.push_back(r.store.StateOf("sn", kFirst));
    }
    DevicePort::AnswerEverythingRev2(request, port);
  }));
  EXPECT_EQ(at_first_block, (std::vector<SerialState>{SerialState::Reserved}));
}

// How a run ends decides: back to the pool while the image check of the
// serialized entry was not sent yet, void from then on.
TEST(SerialRules, RunEndingBeforeTheImageCheckWasSentReleasesItsSerialAndLaterEndsVoidIt) {
  struct Case {
    const char* name;
    station::testing::ProductBehaviour behaviour;
    run::RunEnd outcome;
    SerialState state;
  };
  const auto second = run::testing::TargetOf(2);
  const std::vector<Case> cases = {
      {"second controller silent", [&](const Request& q, DevicePort& p) {
         if (q.target_id != second) DevicePort::AnswerEverythingRev2(q, p);
       }, run::RunEnd::TimedOut, SerialState::Available},
      {"block refused", [&](const Request& q, DevicePort& p) {
         if (q.target_id == second && q.command == BootCmdWriteBlock) {
           p.Deliver(run::testing::Rev2Refusal(q.block, 1, q.target_id));
         } else {
           DevicePort::AnswerEverythingRev2(q, p);
         }
       }, run::RunEnd::Refused, SerialState::Available},
      {"check unanswered", [&](const Request& q, DevicePort& p) {
         if (q.command != BootCmdCheckImage || q.target_id != second) DevicePort::AnswerEverythingRev2(q, p);
       }, run::RunEnd::TimedOut, SerialState::Void},
      {"check failed", [&](const Request& q, DevicePort& p) {
         if (q.command == BootCmdCheckImage && q.target_id == second) {
           p.Deliver(run::testing::CheckFailed(q.target_id));
         } else {
           DevicePort::AnswerEverythingRev2(q, p);
         }
       }, run::RunEnd::CheckFailed, SerialState::Void},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerialRack r;
    ASSERT_TRUE(r.Program(c.behaviour));
    EXPECT_EQ(r.rack->status().last_end.outcome, c.outcome);
    EXPECT_EQ(r.store.StateOf("sn", kFirst), c.state);
    ASSERT_EQ(r.store.products.size(), 1u);
    EXPECT_EQ(r.store.products[0].serials, (runlog::Serials{{"sn", kFirst}}));
    // The next product gets the lowest value still available.
    ASSERT_TRUE(r.Program());
    EXPECT_EQ(r.store.products.back().serials,
              (runlog::Serials{{"sn", c.state == SerialState::Available ? kFirst : kFirst + 1}}));
  }
}

// The serial's entry was checked, a later entry failed: the product may hold
// the serial as valid, so it is void.
TEST(SerialRules, LaterEntryFailingAfterTheSerializedEntryWasCheckedVoidsTheSerial) {
  SerialRack r({"sn:1:0x20:u32le"});
  ASSERT_TRUE(r.Program([&](const Request& q, DevicePort& p) {
    if (q.target_id == run::testing::TargetOf(1)) DevicePort::AnswerEverythingRev2(q, p);
  }));
  EXPECT_EQ(r.rack->status().last_end.outcome, run::RunEnd::TimedOut);
  EXPECT_EQ(r.rack->status().last_end.entry, 1);
  EXPECT_EQ(r.store.StateOf("sn", kFirst), SerialState::Void);
}

TEST(SerialRules, RevisionOneBootloaderOfASerializedEntryIsRefusedBeforeItsFirstBlockAndTheSerialGoesBack) {
  SerialRack r;
  const auto second = run::testing::TargetOf(2);
  ASSERT_TRUE(r.Program([&](const Request& q, DevicePort& p) {
    // The second controller's bootloader is of revision 1.
    if (q.target_id == second) {
      DevicePort::AnswerEverything(q, p);
    } else {
      DevicePort::AnswerEverythingRev2(q, p);
    }
  }));
  const run::RunEnded& ended = r.rack->status().last_end;
  EXPECT_EQ(ended.outcome, run::RunEnd::Refused);
  EXPECT_TRUE(ended.cannot_confirm);
  EXPECT_EQ(ended.entry, 1);
  EXPECT_TRUE(r.SecondImage().empty());
  EXPECT_EQ(r.store.StateOf("sn", kFirst), SerialState::Available);
  ASSERT_EQ(r.store.products.size(), 1u);
  EXPECT_EQ(r.store.products[0].result, runlog::Result::kRefused);
}

// An entry without a field goes to a revision-1 bootloader as before.
TEST(SerialRules, RevisionOneBootloaderOfAnEntryWithoutSerialsIsProgrammed) {
  SerialRack r;
  ASSERT_TRUE(r.Program([&](const Request& q, DevicePort& p) {
    if (q.target_id == run::testing::TargetOf(1)) {
      DevicePort::AnswerEverything(q, p);
    } else {
      DevicePort::AnswerEverythingRev2(q, p);
    }
  }));
  EXPECT_EQ(r.rack->status().last_end.outcome, run::RunEnd::Completed);
  EXPECT_EQ(r.store.StateOf("sn", kFirst), SerialState::Used);
}

TEST(SerialRules, StoreDownAtTheStartStopsBeforeAnythingIsSent) {
  SerialRack r;
  r.store.down = true;
  r.rack->station->Start();
  r.rack->PutIn();
  r.rack->RunFor(3000);
  ASSERT_TRUE(r.rack->station->log_failure());
  EXPECT_NE(r.rack->station->log_failure()->message.find("Connection refused"), std::string::npos);
  EXPECT_TRUE(r.rack->device().requests.empty());
}

// The store goes away while the second entry is sent: its record cannot be
// kept, the run ends as a log failure, and the serial (its check sent) is
// void once the store is back... or stays reserved for the next start to
// void: never available.
TEST(SerialRules, StoreDownMidRunEndsTheRunAsLogFailureAndNeverGivesTheSerialAgain) {
  SerialRack r;
  r.rack->station->Start();
  r.rack->RunFor(500);
  // Left: the first entry's record, then nothing.
  r.store.calls_before_down = 1;
  r.rack->PutIn();
  r.rack->RunUntil([&] { return r.rack->station->log_failure().has_value(); }, 20000);
  ASSERT_TRUE(r.rack->station->log_failure());
  EXPECT_EQ(r.rack->status().last_end.outcome, run::RunEnd::LogFailed);
  EXPECT_NE(r.store.StateOf("sn", kFirst), SerialState::Available);
  EXPECT_NE(r.store.StateOf("sn", kFirst), SerialState::Used);
}

TEST(SerialRules, CheckPassedButRecordNotCommittedVoidsTheSerial) {
  SerialRack r;
  r.store.refuse_programmed = true;
  r.Program();
  ASSERT_TRUE(r.rack->station->log_failure());
  EXPECT_EQ(r.rack->status().last_end.outcome, run::RunEnd::LogFailed);
  EXPECT_EQ(r.rack->status().last_end.entry, 1);
  EXPECT_EQ(r.store.StateOf("sn", kFirst), SerialState::Void);
}

TEST(SerialRules, PoolMissingOrWiderThanItsFormatIsRefusedOnceTheStoreIsOpen) {
  testing::MemoryStore store;
  ASSERT_TRUE(store.CreatePool("sn", 1, 100000));
  const Status narrow = CheckPools(store, {*ParseSerialField("sn:1:0:dec:4")});
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().kind, ErrorKind::Usage);
  EXPECT_NE(narrow.error().message.find("100000"), std::string::npos) << narrow.error().message;
  const Status missing = CheckPools(store, {*ParseSerialField("mac:1:0:u64le")});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no pool \"mac\""), std::string::npos);
  EXPECT_TRUE(CheckPools(store, {*ParseSerialField("sn:1:0:dec:6")}));
}

}  // namespace
}  // namespace pkgflash::serials
