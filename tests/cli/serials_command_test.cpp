// `pkgflash serials` as a process, against a real SQLite file and a real
// PostgreSQL server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "runlog/log_records.h"
#include "store/serial_store.h"
#include "tests/cli/child_process.h"
#include "tests/support/test_stores.h"

namespace pkgflash::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Each test runs once per StoreKind; SetUp gives every test a fresh TestStore, and its uri() goes
// to every command as --store, so tests never see one another's pools.
class SerialsCommand : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { store_ = std::make_unique<TestStore>(GetParam()); }

  // `pkgflash serials SUBCOMMAND --store STORE MORE...`
  ProcessResult Serials(const std::vector<std::string>& arguments) {
    // The subcommand stays right after "serials" and the rest follows --store; e.g. {"show",
    // "--pool", "unit"} becomes serials show --store URI --pool unit. The arguments must not be
    // empty, since front() is read.
    std::vector<std::string> all = {"serials", arguments.front(), "--store", store_->uri()};
    all.insert(all.end(), arguments.begin() + 1, arguments.end());
    return RunPkgflash(all);
  }

  Json ShowJson(const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"show", "--json"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    const ProcessResult shown = Serials(arguments);
    // EXPECT rather than ASSERT because the helper returns a value; a failed run still has its
    // stdout parsed.
    EXPECT_EQ(shown.exit_status, 0) << shown.err;
    // With exceptions off, output that is not JSON parses to a discarded value instead of
    // throwing, so the caller's comparison fails rather than the test aborting.
    return Json::parse(shown.out, nullptr, false);
  }

  std::unique_ptr<TestStore> store_;
};

TEST_P(SerialsCommand, CreatesPoolsOnceAndShowsTheirCounts) {
  const ProcessResult created = Serials({"create", "--pool", "unit", "--first", "1000", "--last", "1999"});
  ASSERT_EQ(created.exit_status, 0) << created.err;
  // The range is inclusive at both ends: 1999 - 1000 + 1 gives 1000 serials.
  EXPECT_NE(created.out.find("pool unit: 1000 to 1999 (1000 serials)"), std::string::npos) << created.out;
  ASSERT_EQ(Serials({"create", "--pool", "mac", "--first", "5", "--last", "5"}).exit_status, 0);

  // A second create under an existing name fails with status 2 even with another range, and the
  // shown first of 1000 proves the pool was left as it was.
  const ProcessResult again = Serials({"create", "--pool", "unit", "--first", "1", "--last", "2"});
  EXPECT_EQ(again.exit_status, 2);
  EXPECT_NE(again.err.find("pool unit exists already"), std::string::npos) << again.err;

  const Json pools = ShowJson();
  // The array is expected in name order, mac before unit, although unit was created first.
  const Json expected = Json::parse(R"([
    {"pool": "mac", "first": 5, "last": 5, "used": 0, "void": 0, "available": 1},
    {"pool": "unit", "first": 1000, "last": 1999, "used": 0, "void": 0, "available": 1000}])");
  EXPECT_EQ(pools, expected) << pools.dump();
  EXPECT_EQ(ShowJson({"--pool", "unit"}), Json::array({expected[1]}));

  const ProcessResult table = Serials({"show"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  EXPECT_NE(table.out.find("available"), std::string::npos);
  EXPECT_NE(table.out.find("unit"), std::string::npos) << table.out;

  const ProcessResult missing = Serials({"show", "--pool", "nope"});
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_NE(missing.err.find("no pool nope"), std::string::npos) << missing.err;
}

TEST_P(SerialsCommand, ShowsOneSerialsStateHolderAndRecord) {
  ASSERT_EQ(Serials({"create", "--pool", "unit", "--first", "1", "--last", "9"}).exit_status, 0);
  runlog::ProductRecord record;
  {
    // The store is opened in this process inside a block, so it closes, and on PostgreSQL its
    // connection ends, before the commands below run.
    auto opened = store::OpenStore(store_->uri());
    ASSERT_TRUE(opened) << opened.error().message;
    auto holder = store::ThisProcessHolder("/dev/ttyUSB3");
    ASSERT_TRUE(holder);
    ASSERT_TRUE((*opened)->Reserve({"unit"}, *holder));  // 1: used below
    // 2: held by a process that is gone (on PostgreSQL its connection
    // closes with the store; on SQLite its start time is another's).
    store::Holder gone = *holder;
    // Only the start time differs from the live holder, so on SQLite this holder matches no
    // running process.
    gone.process_start = "1";
    ASSERT_TRUE((*opened)->Reserve({"unit"}, gone));
    record.origin.host = "station-1";
    record.origin.tool_version = "test";
    record.origin.port = "/dev/ttyUSB3";
    record.origin.device.path = "/dev/ttyUSB3";
    record.origin.package = "p.pkg";
    record.origin.package_sha256 = std::string(64, 'b');
    record.origin.operator_name = "Петров";
    record.time = std::chrono::system_clock::now();
    record.result = runlog::Result::kProgrammed;
    record.entries_programmed = 1;
    // Naming serial 1 of pool unit in the appended record is what makes show report serial 1 as
    // used with this record.
    record.serials = {{"unit", 1}};
    ASSERT_TRUE((*opened)->Append(record));
  }
  const Json used = ShowJson({"--pool", "unit", "--serial", "1"});
  EXPECT_EQ(used["state"], "used") << used.dump();
  EXPECT_EQ(used["serial"], 1);
  // Compared as parsed JSON, so the key order and spacing of JsonLine's text do not matter.
  EXPECT_EQ(used["product_record"], Json::parse(runlog::JsonLine(record)));
  EXPECT_EQ(used["holder"]["port"], "/dev/ttyUSB3");

  // PostgreSQL may take a moment to see the closed connection's end.
  Json orphan;
  // Polls at most 50 times at 100 ms, about 5 s, and stops as soon as serial 2 leaves reserved; if
  // it never does, the check below fails with the last dump.
  for (int i = 0; i < 50; ++i) {
    orphan = ShowJson({"--pool", "unit", "--serial", "2"});
    if (orphan["state"] != "reserved") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(orphan["state"], "void") << orphan.dump();
  EXPECT_EQ(orphan["product_record"], nullptr);
  EXPECT_EQ(ShowJson({"--pool", "unit", "--serial", "3"})["state"], "available");
  // The pool summary counts the orphaned serial 2 as its one void serial.
  EXPECT_EQ(ShowJson({"--pool", "unit"})[0]["void"], 1);

  const ProcessResult text = Serials({"show", "--pool", "unit", "--serial", "1"});
  ASSERT_EQ(text.exit_status, 0) << text.err;
  EXPECT_NE(text.out.find("serial 1 of pool unit: used"), std::string::npos) << text.out;
  // Serial 10 lies outside the pool's 1 to 9, which gives status 2, like an unknown pool.
  EXPECT_EQ(Serials({"show", "--pool", "unit", "--serial", "10"}).exit_status, 2);
}

// Each TEST_P runs once on SQLite and once on PostgreSQL, and StoreKindName puts the backend's
// name at the end of each test's name.
INSTANTIATE_TEST_SUITE_P(Backends, SerialsCommand, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         [](const ::testing::TestParamInfo<StoreKind>& kind) {
                           return std::string(StoreKindName(kind.param));
                         });

TEST(SerialsCommandStore, AStoreThatCannotBeOpenedIsExitStatus7WithItsWords) {
  const struct {
    std::string store, words;
  } cases[] = {
      {"sqlite:/nonexistent-folder/serials.db", "unable to open database file"},
      {"postgresql://line:s3cret@/serials?host=/nonexistent-socket-folder", "cannot connect to the store"},
  };
  for (const auto& c : cases) {
    const ProcessResult shown = RunPkgflash({"serials", "show", "--store", c.store});
    EXPECT_EQ(shown.exit_status, 7) << c.store;
    EXPECT_NE(shown.err.find(c.words), std::string::npos) << shown.err;
    // The PostgreSQL URI carries a password, and no error text may repeat it.
    EXPECT_EQ(shown.err.find("s3cret"), std::string::npos) << shown.err;
  }
  // A bare path without the sqlite: prefix is no store, which is status 7 like a store that cannot
  // be opened.
  const ProcessResult no_store = RunPkgflash({"serials", "show", "--store", "serials.db"});
  EXPECT_EQ(no_store.exit_status, 7);
  EXPECT_NE(no_store.err.find("not a store: give sqlite:PATH or a postgresql:// URI"), std::string::npos) << no_store.err;
  // A --serial without --pool ends with status 2, not the store status 7.
  EXPECT_EQ(RunPkgflash({"serials", "show", "--store", "sqlite:x.db", "--serial", "3"}).exit_status, 2);
}

}  // namespace
}  // namespace pkgflash::test
