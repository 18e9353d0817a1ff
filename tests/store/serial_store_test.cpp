// The store of serial numbers against a real SQLite file and a real
// PostgreSQL server: the same behaviour from both.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "runlog/log_records.h"
#include "store/serial_store.h"
#include "tests/support/child_process.h"
#include "tests/support/test_stores.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using store::Reservation;
using store::SerialState;

// The client program that the child processes run to hold or churn reservations against the same
// store.
const std::string kClient = STORE_CLIENT_EXECUTABLE;

// entries_programmed is 1 only for kProgrammed; the serials are what Append checks and marks as
// used.
runlog::ProductRecord Product(runlog::Result result, const runlog::Serials& serials) {
  runlog::ProductRecord record;
  record.origin.host = "station-1";
  record.origin.tool_version = "test";
  record.origin.port = "/dev/ttyUSB0";
  record.origin.device.path = "/dev/ttyUSB0";
  record.origin.package = "product.pkg";
  record.origin.package_sha256 = std::string(64, 'a');
  record.origin.operator_name = "Иванов";
  record.time = std::chrono::system_clock::now();
  record.result = result;
  record.entries_programmed = result == runlog::Result::kProgrammed ? 1 : 0;
  record.serials = serials;
  return record;
}

// Runs every test against each StoreKind, with a fresh TestStore per test.
class SerialStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    test_store_ = std::make_unique<TestStore>(GetParam());
    store_ = Open();
    // The holder names this process and its port; a failure here stops the test before any
    // reservation is made.
    auto holder = store::ThisProcessHolder("/dev/ttyUSB0");
    ASSERT_TRUE(holder) << holder.error().message;
    holder_ = *holder;
  }

  // On failure, returns null with the failure already added, so callers can write
  // ASSERT_TRUE(Open()).
  std::unique_ptr<store::SerialStore> Open() {
    auto opened = store::OpenStore(test_store_->uri());
    if (!opened) {
      ADD_FAILURE() << opened.error().context << ": " << opened.error().message;
      return nullptr;
    }
    return std::move(*opened);
  }

  std::uint64_t ReserveOne(const std::string& pool) {
    auto reserved = store_->Reserve({pool}, holder_);
    EXPECT_TRUE(reserved) << reserved.error().message;
    // 0 on failure lets the test go on with the failure recorded.
    return reserved ? reserved->front().value : 0;
  }

  SerialState StateOf(const std::string& pool, std::uint64_t value) {
    auto serial = store_->Serial(pool, value);
    EXPECT_TRUE(serial) << serial.error().message;
    // Falls back to Available on error; the failed EXPECT still marks the test.
    return serial ? serial->state : SerialState::Available;
  }

  store::PoolCounts CountsOf(const std::string& pool) {
    auto pools = store_->Pools(pool);
    EXPECT_TRUE(pools) << pools.error().message;
    // Gives zero counts unless exactly one pool matched.
    return pools && pools->size() == 1 ? pools->front() : store::PoolCounts{};
  }

  std::unique_ptr<TestStore> test_store_;
  std::unique_ptr<store::SerialStore> store_;
  store::Holder holder_;
};

TEST_P(SerialStoreTest, PoolsAreMadeOnceAndCounted) {
  ASSERT_TRUE(store_->CreatePool("serial", 1000, 1999));
  // A pool of one value, first equal to last, is allowed.
  ASSERT_TRUE(store_->CreatePool("mac", 0x0050C2000000, 0x0050C2000000));
  // A name that is taken is a usage error that names the pool, even with a different range.
  const Status again = store_->CreatePool("serial", 1, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Usage);
  EXPECT_NE(again.error().message.find("serial"), std::string::npos);
  // last below first is refused.
  EXPECT_FALSE(store_->CreatePool("backwards", 5, 4));

  ReserveOne("serial");
  const std::uint64_t voided = ReserveOne("serial");
  ASSERT_TRUE(store_->Void({{"serial", voided}}));
  auto pools = store_->Pools(std::nullopt);
  ASSERT_TRUE(pools) << pools.error().message;
  ASSERT_EQ(pools->size(), 2u);
  EXPECT_EQ(pools->at(0).pool, "mac");  // by name
  EXPECT_EQ(pools->at(0).available, 1u);
  const store::PoolCounts serial = pools->at(1);
  EXPECT_EQ(serial.first, 1000u);
  EXPECT_EQ(serial.last, 1999u);
  EXPECT_EQ(serial.used, 0u);
  EXPECT_EQ(serial.voided, 1u);
  // 1000..1999 is 1000 values: 1000 − 1 reserved − 1 void = 998.
  EXPECT_EQ(serial.available, 998u);  // one reserved, one void

  auto missing = store_->Pools(std::string("nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("nope"), std::string::npos);
  // 2000 is one past the pool's last value.
  EXPECT_FALSE(store_->Serial("serial", 2000));  // outside the pool
}

TEST_P(SerialStoreTest, LowestAvailableFirstReleasedReusedVoidNever) {
  ASSERT_TRUE(store_->CreatePool("serial", 1, 100));
  EXPECT_EQ(ReserveOne("serial"), 1u);
  EXPECT_EQ(ReserveOne("serial"), 2u);
  EXPECT_EQ(ReserveOne("serial"), 3u);
  ASSERT_TRUE(store_->Release({{"serial", 2}}));
  ASSERT_TRUE(store_->Void({{"serial", 1}}));
  EXPECT_EQ(StateOf("serial", 2), SerialState::Available);
  // After reserving 1, 2, 3, releasing 2 and voiding 1, the lowest available is 2; the next is 4,
  // since 1 is void and 3 is reserved.
  EXPECT_EQ(ReserveOne("serial"), 2u);  // the gap, before 4
  EXPECT_EQ(ReserveOne("serial"), 4u);  // 1 is void: never again
  EXPECT_EQ(StateOf("serial", 1), SerialState::Void);
  EXPECT_EQ(StateOf("serial", 3), SerialState::Reserved);
  auto serial = store_->Serial("serial", 3);
  ASSERT_TRUE(serial && serial->holder);
  EXPECT_EQ(serial->holder->pid, holder_.pid);
  EXPECT_EQ(serial->holder->port, "/dev/ttyUSB0");
  // What is not reserved is neither given back nor voided.
  EXPECT_FALSE(store_->Release({{"serial", 1}}));
  // 50 was never reserved, so it cannot be voided.
  EXPECT_FALSE(store_->Void({{"serial", 50}}));
  EXPECT_EQ(StateOf("serial", 1), SerialState::Void);
}

TEST_P(SerialStoreTest, OneProductsPoolsAreReservedAllOrNone) {
  ASSERT_TRUE(store_->CreatePool("serial", 1, 5));
  ASSERT_TRUE(store_->CreatePool("mac", 7, 7));
  auto first = store_->Reserve({"serial", "mac"}, holder_);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(0).pool, "serial");
  EXPECT_EQ(first->at(0).value, 1u);
  EXPECT_EQ(first->at(1).value, 7u);

  // The pool serial would give 2, but mac's only value 7 is taken, so nothing is kept from this
  // call.
  auto second = store_->Reserve({"serial", "mac"}, holder_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::Log);
  EXPECT_NE(second.error().message.find("pool mac is exhausted"), std::string::npos) << second.error().message;
  EXPECT_EQ(StateOf("serial", 2), SerialState::Available);  // not kept
  // 5 − 1 still reserved = 4; an unknown pool in the list leaves the counts the same.
  EXPECT_EQ(CountsOf("serial").available, 4u);
  EXPECT_FALSE(store_->Reserve({"serial", "none"}, holder_));
  EXPECT_EQ(CountsOf("serial").available, 4u);
}

TEST_P(SerialStoreTest, UsedOnlyThroughAProgrammedRecordInOneTransaction) {
  ASSERT_TRUE(store_->CreatePool("a", 1, 10));
  ASSERT_TRUE(store_->CreatePool("b", 1, 10));
  const std::uint64_t a = ReserveOne("a");
  // A product that failed keeps its record but not its serial.
  ASSERT_TRUE(store_->Append(Product(runlog::Result::kCheckFailed, {{"a", a}})));
  // The failed product's record is stored, but its serial stays reserved rather than used.
  EXPECT_EQ(StateOf("a", a), SerialState::Reserved);

  // b's 1 was never reserved: the record and a's use are both refused.
  const Status refused = store_->Append(Product(runlog::Result::kProgrammed, {{"a", a}, {"b", 1}}));
  // One unreserved serial refuses the whole append, so a's value is not used either.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Log);
  EXPECT_NE(refused.error().message.find("serial 1 of pool b is not reserved"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(StateOf("a", a), SerialState::Reserved);

  // Reserved by another process (one that started at another time): not ours to use.
  store::Holder other = holder_;
  // Same pid with another process_start counts as another holder.
  other.process_start = "1";
  auto foreign = store_->Reserve({"b"}, other);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(store_->Append(Product(runlog::Result::kProgrammed, {{"b", foreign->front().value}})));
  EXPECT_EQ(StateOf("b", foreign->front().value), SerialState::Reserved);

  const runlog::ProductRecord programmed = Product(runlog::Result::kProgrammed, {{"a", a}});
  ASSERT_TRUE(store_->Append(programmed));
  auto serial = store_->Serial("a", a);
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->state, SerialState::Used);
  ASSERT_TRUE(serial->product_record);
  // The used serial keeps the exact JSON line of the record that used it.
  EXPECT_EQ(*serial->product_record, runlog::JsonLine(programmed));
  EXPECT_EQ(CountsOf("a").used, 1u);
  // A used value stays used.
  EXPECT_FALSE(store_->Release({{"a", a}}));
  EXPECT_FALSE(store_->Void({{"a", a}}));
  EXPECT_EQ(StateOf("a", a), SerialState::Used);
  // A second programmed record cannot use a value that is already used.
  EXPECT_FALSE(store_->Append(Product(runlog::Result::kProgrammed, {{"a", a}})));
}

TEST_P(SerialStoreTest, AKilledHoldersReservationIsVoidAtTheNextOpenALiveOnesIsKept) {
  ASSERT_TRUE(store_->CreatePool("serial", 1, 100));
  const std::uint64_t mine = ReserveOne("serial");
  // The child prints "serial=N" with the value it reserved, then "held", and keeps the reservation
  // until it is killed.
  ChildProcess child(kClient, {test_store_->uri(), "hold", "serial"}, ChildOutput{.stdout_pipe = true});
  const auto line = child.ReadLine(20s);
  ASSERT_TRUE(line) << child.err();
  // rfind at position 0 checks the prefix; substr(7) skips "serial=".
  ASSERT_EQ(line->rfind("serial=", 0), 0u) << *line;
  const std::uint64_t held = std::stoull(line->substr(7));
  ASSERT_EQ(child.ReadLine(5s), "held");

  // Alive: an open (which voids orphans) keeps it.
  ASSERT_TRUE(Open());
  EXPECT_EQ(StateOf("serial", held), SerialState::Reserved);

  child.Signal(SIGKILL);
  ASSERT_TRUE(child.Wait(10s));
  // PostgreSQL learns of the dead connection when the server has ended its
  // session; opening again until then is what a station's restart does.
  SerialState state = SerialState::Reserved;
  // At most 100 tries 50 ms apart, about 5 s, for the server to notice the dead session.
  for (int i = 0; i < 100 && state == SerialState::Reserved; ++i) {
    auto reopened = Open();
    ASSERT_TRUE(reopened);
    state = StateOf("serial", held);
    if (state == SerialState::Reserved) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(state, SerialState::Void);
  EXPECT_EQ(StateOf("serial", mine), SerialState::Reserved);
  // The void value is not given again: with mine 1 and held 2, the next is 3.
  EXPECT_EQ(ReserveOne("serial"), held + 1);  // never given again
}

TEST_P(SerialStoreTest, ProcessesReservingAtOnceGetDistinctValues) {
  // 8 processes on PostgreSQL and 2 on SQLite.
  const int processes = GetParam() == StoreKind::Postgres ? 8 : 2;
  constexpr int kEach = 30;
  ASSERT_TRUE(store_->CreatePool("serial", 1, 100000));
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < processes; ++i) {
    children.push_back(std::make_unique<ChildProcess>(
        kClient, std::vector<std::string>{test_store_->uri(), "churn", "serial", std::to_string(kEach)}));
  }
  // emplace fails for a key that is already present, so a value used or voided by two processes
  // fails the test.
  std::map<std::uint64_t, std::string> kept;  // used or void: given for good
  std::size_t used = 0, voided = 0;
  for (auto& child : children) {
    ASSERT_TRUE(child->Wait(120s));
    ASSERT_EQ(child->exit_status(), 0) << child->err();
    std::istringstream lines(child->out());
    std::string what;
    std::uint64_t value = 0;
    int count = 0;
    while (lines >> what >> value) {
      ++count;
      // A released value may lawfully be given again, so it is neither kept nor counted.
      if (what == "released") continue;
      EXPECT_TRUE(kept.emplace(value, what).second) << value << " given twice";
      (what == "used" ? used : voided) += 1;
    }
    EXPECT_EQ(count, kEach);
  }
  const store::PoolCounts counts = CountsOf("serial");
  EXPECT_EQ(counts.used, used);
  EXPECT_EQ(counts.voided, voided);
  // Every value a child reserved ended up used, void or released, so no reservation outlives its
  // process.
  EXPECT_EQ(counts.available, 100000u - used - voided);  // nothing left reserved
  for (const auto& [value, what] : kept) {
    EXPECT_EQ(StateOf("serial", value), what == "used" ? SerialState::Used : SerialState::Void) << value;
  }
}

TEST_P(SerialStoreTest, RecordLinesComeByTimeAnEntryBeforeTheProductOfItsTimeThenById) {
  // A fixed base time plus `ms`, so that records differ only by the offsets given.
  const auto at = [](int ms) { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1765958400000 + ms)); };
  const auto entry = [&](int ms, std::size_t index) {
    runlog::EntryRecord record;
    record.origin = Product(runlog::Result::kRefused, {}).origin;
    record.time = at(ms);
    record.entry = index;
    record.result = runlog::Result::kRefused;
    return record;
  };
  runlog::ProductRecord product = Product(runlog::Result::kRefused, {});
  product.time = at(1);
  // Written in this order: the product before an entry record of its own
  // time, and a record of another computer whose clock is behind.
  const runlog::EntryRecord first = entry(1, 0), behind = entry(0, 1), same_time = entry(1, 2);
  ASSERT_TRUE(store_->Append(first));
  ASSERT_TRUE(store_->Append(product));
  ASSERT_TRUE(store_->Append(behind));
  ASSERT_TRUE(store_->Append(same_time));

  std::vector<std::string> read;
  ASSERT_TRUE(store_->ForEachRecordLine([&](const store::StoredRecordLine& record) -> Status {
    read.push_back(std::string(record.table) + " " + std::to_string(record.id) + " " + std::string(record.line));
    return {};
  }));
  // behind (time 0) comes first; the time-1 entries follow by id (1, then 3); the product of time
  // 1 comes after the entries of its own time.
  EXPECT_EQ(read, (std::vector<std::string>{"entry_records 2 " + runlog::JsonLine(behind),
                                            "entry_records 1 " + runlog::JsonLine(first),
                                            "entry_records 3 " + runlog::JsonLine(same_time),
                                            "product_records 1 " + runlog::JsonLine(product)}));

  // A failure of the reader ends the reading with it, and the store goes on working.
  int taken = 0;
  const Status stopped = store_->ForEachRecordLine([&](const store::StoredRecordLine&) -> Status {
    // The reader fails on the second line; reading stops there and its own error comes back
    // unchanged.
    return ++taken == 2 ? Status(Error(ErrorKind::Package, "not a record")) : Status();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "not a record");
  EXPECT_EQ(taken, 2);
  // The store must still work after the reading was cut short.
  EXPECT_TRUE(store_->CreatePool("after", 1, 2));
  EXPECT_EQ(CountsOf("after").available, 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, SerialStoreTest, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         [](const ::testing::TestParamInfo<StoreKind>& kind) { return std::string(StoreKindName(kind.param)); });

}  // namespace
}  // namespace pkgflash::test
