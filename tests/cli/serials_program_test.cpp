// `pkgflash program` with serial numbers, end to end: several processes, each
// programming several simulated products on real pseudo-terminals, sharing
// one real store (a PostgreSQL server of the tests' own, or an SQLite file).
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulated_product.h"
#include "store/serial_store.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"
#include "tests/support/sample_product.h"
#include "tests/support/test_stores.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using store::SerialState;

// The board's number big end first inside the image; its MAC-like unit id as
// 8 hex digits after the image's end (3000 bytes), which is extended with
// 0xFF up to it.
constexpr std::uint32_t kBoardAt = 0x40;
constexpr std::uint32_t kUnitAt = 3100;
constexpr std::uint64_t kFirstBoard = 700000;
constexpr std::uint64_t kFirstUnit = 0xA1B2C300;
const std::vector<std::string> kFields = {"--serial", "board:1:0x40:u32be", "--serial", "unit:1:3100:hex:8"};

std::uint64_t BigEndian(const std::vector<std::uint8_t>& flash, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | flash[at + i];
  return value;
}

class SerialsProgram : public ::testing::TestWithParam<StoreKind> {
 protected:
  // The store the test runs on: the parameter's, or a fixture's own.
  virtual StoreKind Kind() const { return GetParam(); }

  void SetUp() override {
    store_ = std::make_unique<TestStore>(Kind());
    Expected<std::unique_ptr<store::SerialStore>> opened = store::OpenStore(store_->uri());
    ASSERT_TRUE(opened) << opened.error().message;
    client_ = std::move(*opened);
    ASSERT_TRUE(client_->CreatePool("board", kFirstBoard, kFirstBoard + 999));
    ASSERT_TRUE(client_->CreatePool("unit", kFirstUnit, kFirstUnit + 999));
    package_ = scratch_.Write("product.pkg", SamplePackage()).string();
  }

  sim::SimulatedProduct& Start(const sim::FaultOptions& faults = {}) {
    products_.push_back(std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{SampleTarget()}, faults));
    std::string error;
    if (!products_.back()->Start(&error)) ADD_FAILURE() << "the simulated product did not start: " << error;
    return *products_.back();
  }

  std::vector<std::string> ProgramArguments(const std::vector<sim::SimulatedProduct*>& products) const {
    std::vector<std::string> arguments = {"program", package_, "--baud", "115200", "--wait", "20", "--store",
                                          store_->uri(), "--operator", "Ivanova"};
    arguments.insert(arguments.end(), kFields.begin(), kFields.end());
    for (const sim::SimulatedProduct* product : products) {
      arguments.push_back("--port");
      arguments.push_back(product->port_path());
    }
    return arguments;
  }

  // Runs `processes` processes of `per_process` products each at once and
  // checks that every product holds its own two values, used by its record.
  void ProgramAtOnceAndCheck(std::size_t processes, std::size_t per_process) {
    std::vector<std::vector<sim::SimulatedProduct*>> groups(processes);
    for (std::size_t p = 0; p < processes; ++p) {
      for (std::size_t k = 0; k < per_process; ++k) groups[p].push_back(&Start());
    }
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (const auto& group : groups) runs.push_back(std::make_unique<ChildProcess>(kPkgflash, ProgramArguments(group)));
    for (auto& run : runs) {
      ASSERT_TRUE(run->Wait(120s));
      EXPECT_EQ(run->exit_status(), 0) << run->err();
    }
    std::set<std::uint64_t> boards;
    std::set<std::uint64_t> units;
    const Bytes own = SampleImage();
    for (const auto& product : products_) {
      const std::vector<std::uint8_t> flash = product->Flash(SampleTarget());
      ASSERT_GE(flash.size(), kUnitAt + 8u);
      const std::uint64_t board = BigEndian(flash, kBoardAt, 4);
      const std::uint64_t unit = std::stoull(std::string(flash.begin() + kUnitAt, flash.begin() + kUnitAt + 8), nullptr, 16);
      EXPECT_TRUE(std::all_of(flash.begin() + 3000, flash.begin() + kUnitAt, [](std::uint8_t b) { return b == 0xFF; }));
      // The rest of the image is the package's own.
      EXPECT_TRUE(std::equal(own.begin(), own.begin() + kBoardAt, flash.begin()));
      EXPECT_TRUE(std::equal(own.begin() + kBoardAt + 4, own.end(), flash.begin() + kBoardAt + 4));
      boards.insert(board);
      units.insert(unit);
      for (const auto& [pool, value] : {std::pair{"board", board}, std::pair{"unit", unit}}) {
        const Expected<store::SerialStatus> status = client_->Serial(pool, value);
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ(status->state, SerialState::Used) << pool << " " << value;
        ASSERT_TRUE(status->product_record);
        // Used by this very product's "programmed" record.
        EXPECT_NE(status->product_record->find(product->port_path()), std::string::npos) << *status->product_record;
        EXPECT_NE(status->product_record->find("\"operator\":\"Ivanova\""), std::string::npos);
      }
    }
    const std::size_t count = processes * per_process;
    EXPECT_EQ(boards.size(), count);
    EXPECT_EQ(units.size(), count);
    // The lowest values, none skipped.
    EXPECT_EQ(*boards.rbegin(), kFirstBoard + count - 1);
    EXPECT_EQ(*units.rbegin(), kFirstUnit + count - 1);
  }

  ScratchDir scratch_;
  std::unique_ptr<TestStore> store_;
  std::unique_ptr<store::SerialStore> client_;
  std::string package_;
  std::vector<std::unique_ptr<sim::SimulatedProduct>> products_;
};

TEST_P(SerialsProgram, ProcessesSharingOneStoreGiveEveryProductItsOwnSerialsInItsFlash) {
  // Three stations on one PostgreSQL server; two on one SQLite file.
  if (Kind() == StoreKind::Postgres) {
    ProgramAtOnceAndCheck(3, 4);
  } else {
    ProgramAtOnceAndCheck(2, 4);
  }
}

TEST_P(SerialsProgram, StoreThatCannotBeReachedStopsTheRunBeforeAnythingIsSent) {
  sim::SimulatedProduct& product = Start();
  const std::string unreachable = Kind() == StoreKind::Postgres
                                      ? "postgresql://pkgflash@127.0.0.1:1/none?connect_timeout=2"
                                      : "sqlite:" + (scratch_.path() / "no-such-folder" / "store.db").string();
  std::vector<std::string> arguments = {"program", package_, "--store", unreachable, "--port", product.port_path()};
  arguments.insert(arguments.end(), kFields.begin(), kFields.end());
  const ProcessResult result = RunPkgflash(arguments);
  EXPECT_EQ(result.exit_status, 7) << result.err;
  EXPECT_NE(result.err.find("pkgflash: "), std::string::npos);
  EXPECT_TRUE(product.Flash(SampleTarget()).empty() ||
              std::all_of(product.Flash(SampleTarget()).begin(), product.Flash(SampleTarget()).end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(product.Events().empty());
}

// A server's connections can be ended under a running process; an SQLite
// file cannot be taken away from an open connection.
class SerialsProgramOnPostgres : public SerialsProgram {
 protected:
  StoreKind Kind() const override { return StoreKind::Postgres; }
};

// The store goes away while the product is programmed: the run ends as a log
// failure (exit 7), and its serial, its image check sent, is never available again.
TEST_F(SerialsProgramOnPostgres, StoreLostDuringTheRunEndsItAsLogErrorAndTheSerialIsNeverGivenAgain) {
  sim::FaultOptions slow;
  slow.flash_write_time = 40ms;
  sim::SimulatedProduct& product = Start(slow);
  ChildProcess run(kPkgflash, ProgramArguments({&product}));
  // Once blocks flow, every other connection to the store's database is ended.
  ASSERT_TRUE(product.WaitUntil([](const std::vector<sim::ReceivedEvent>& events) { return events.size() > 3; }, 20s));
  PGconn* admin = PQconnectdb(store_->uri().c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
  PGresult* ended = PQexec(admin,
                           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                           "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  EXPECT_EQ(PQresultStatus(ended), PGRES_TUPLES_OK) << PQerrorMessage(admin);
  PQclear(ended);
  PQfinish(admin);
  ASSERT_TRUE(run.Wait(60s));
  EXPECT_EQ(run.exit_status(), 7) << run.err();
  Expected<std::unique_ptr<store::SerialStore>> again = store::OpenStore(store_->uri());
  ASSERT_TRUE(again);
  // The process is gone: its reservation, if still held, is void now.
  ASSERT_TRUE((*again)->VoidOrphans());
  const Expected<store::SerialStatus> status = (*again)->Serial("board", kFirstBoard);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, SerialState::Void);
}

INSTANTIATE_TEST_SUITE_P(Stores, SerialsProgram, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         [](const ::testing::TestParamInfo<StoreKind>& param) {
                           return std::string(StoreKindName(param.param));
                         });

}  // namespace
}  // namespace pkgflash::test
