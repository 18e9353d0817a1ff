// `pkgflash report --store`: the records a real store kept of real runs
// against simulated products, summed up as the run log of the same runs is.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/simulated_product.h"
#include "store/serial_store.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"
#include "tests/support/test_stores.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;

// Every byte of the target id is set to the same value, the values the package entries in
// ProgramInto pass as their first argument.
sim::TargetId Target(std::uint8_t id) {
  sim::TargetId target;
  target.fill(id);
  return target;
}

class ReportStore : public ::testing::TestWithParam<StoreKind> {
 protected:
  // Each parameter value gets a fresh TestStore of that kind before the test body runs.
  void SetUp() override { store_ = std::make_unique<TestStore>(GetParam()); }

  sim::SimulatedProduct& Start(const sim::FaultOptions& faults = {}) {
    products_.push_back(
        std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{Target(0x11), Target(0x22)}, faults));
    std::string error;
    if (!products_.back()->Start(&error)) ADD_FAILURE() << "the simulated product did not start: " << error;
    return *products_.back();
  }

  // One `program` run per group of products at once, each keeping its
  // records in the store and in the log; the package has two entries, so a
  // product has several entry records before its product record.
  std::filesystem::path ProgramInto(const std::vector<std::vector<sim::SimulatedProduct*>>& groups) {
    PackageBytes package;
    package.Header("demo", 2).Entry(0x11, "main", 3000, 5).Entry(0x22, "panel", 1000, 9);
    const std::string path = scratch_.Write("product.pkg", package.bytes).string();
    const std::filesystem::path log = scratch_.path() / "run.jsonl";
    // Groups run one after another, each as a separate process, and all write to the same log file
    // and the same store, so both end up holding every run.
    for (const auto& group : groups) {
      std::vector<std::string> arguments = {"program", path,    "--baud", "115200", "--wait", "1.5",
                                            "--store", store_->uri(), "--log", log.string()};
      for (const sim::SimulatedProduct* product : group) {
        arguments.push_back("--port");
        arguments.push_back(product->port_path());
      }
      ChildProcess run(kPkgflash, arguments);
      EXPECT_TRUE(run.Wait(60s));
      // Exit status 7 is what the store test below expects for a store that cannot be opened, so
      // this catches a store failure while allowing the statuses that faulty products cause.
      EXPECT_NE(run.exit_status(), 7) << run.err();
    }
    return log;
  }

  ScratchDir scratch_;
  std::unique_ptr<TestStore> store_;
  std::vector<std::unique_ptr<sim::SimulatedProduct>> products_;
};

TEST_P(ReportStore, FiguresOfTheStoreAreTheLogsNumberForNumber) {
  sim::SimulatedProduct& good = Start();
  sim::SimulatedProduct& again = Start();
  sim::SimulatedProduct& silent = Start(sim::FaultOptions{.silent = true});
  sim::SimulatedProduct& refusing = Start(sim::FaultOptions{.refuse_block = 2});
  // A second run on the same port: its entries must not be taken for the first one's.
  const std::filesystem::path log = ProgramInto({{&good, &silent, &refusing}, {&again}, {&refusing}});

  // Each pass runs the report once on the log and once on the store with the same narrowing: none,
  // one port, or a --since bound.
  for (const std::vector<std::string>& narrowed :
       {std::vector<std::string>{}, {"--port", refusing.port_path()}, {"--since", "2000-01-01"}}) {
    std::vector<std::string> from_log = {"report", "--json", log.string()};
    std::vector<std::string> from_store = {"report", "--json", "--store", store_->uri()};
    from_log.insert(from_log.end(), narrowed.begin(), narrowed.end());
    from_store.insert(from_store.end(), narrowed.begin(), narrowed.end());
    const ProcessResult of_log = RunPkgflash(from_log);
    const ProcessResult of_store = RunPkgflash(from_store);
    ASSERT_EQ(of_log.exit_status, 0) << of_log.err;
    ASSERT_EQ(of_store.exit_status, 0) << of_store.err;
    // Whole JSON documents are compared, so every figure, not only the counts, must agree between
    // log and store.
    EXPECT_EQ(nlohmann::json::parse(of_store.out), nlohmann::json::parse(of_log.out)) << of_store.out;
  }
  // The runs were what the comparison needs: programmed and failed products,
  // and failed entries explained by their entry records.
  const auto figures = nlohmann::json::parse(RunPkgflash({"report", "--json", log.string()}).out);
  EXPECT_EQ(figures["products"], 5);
  EXPECT_EQ(figures["programmed"], 2);
  EXPECT_EQ(figures["by_result"]["refused"], 2);
  EXPECT_EQ(figures["by_result"]["timeout"], 1);
  // A non-empty failures_by_entry shows that entry records of the failed products were read.
  EXPECT_FALSE(figures["failures_by_entry"].empty());
}

TEST_P(ReportStore, AStoreThatCannotBeOpenedIsExitStatus7AndIsNotMade) {
  // The test never creates this file; the last check shows that opening a store for a report does
  // not make it, as sqlite3_open would by default.
  const std::filesystem::path missing = scratch_.path() / "stor.db";
  const bool postgres = GetParam() == StoreKind::Postgres;
  const std::string unreachable =
      postgres ? "postgresql://pkgflash@127.0.0.1:1/none?connect_timeout=2" : "sqlite:" + missing.string();
  const ProcessResult result = RunPkgflash({"report", "--store", unreachable});
  EXPECT_EQ(result.exit_status, 7) << result.err;
  // rfind starting at position 0 can match only at the start, so this checks that stderr begins
  // with the expected prefix.
  EXPECT_EQ(result.err.rfind("pkgflash: " + unreachable + ": " +
                                 (postgres ? "cannot connect to the store: " : "cannot open the store: there is no such file"),
                             0),
            0u)
      << result.err;
  // Nothing reaches stdout when the store cannot be opened.
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Each instance is named after its store kind, so a failing case shows which store it ran against.
INSTANTIATE_TEST_SUITE_P(Stores, ReportStore, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         [](const ::testing::TestParamInfo<StoreKind>& param) {
                           return std::string(StoreKindName(param.param));
                         });

TEST(ReportStoreRecords, ARecordThatIsNotValidIsExitStatus3NamingTheStoreAndItsId) {
  const TestStore store(StoreKind::Sqlite);
  ASSERT_TRUE(store::OpenStore(store.uri()));  // its tables
  sqlite3* db = nullptr;
  // substr(7) strips the seven-character "sqlite:" prefix that SQLite store URIs carry, as in the
  // unreachable URI of the test above.
  ASSERT_EQ(sqlite3_open(store.uri().substr(7).c_str(), &db), SQLITE_OK);
  // The host column holds a value, but the JSON in the line column has no "host"; since the
  // expected error names that field, the report validates the stored line and not the columns.
  const char* insert =
      "INSERT INTO product_records (id, time, host, port, package, package_sha256, result, entries_programmed, "
      "serials, duration_ms, line) VALUES (41, '2026-12-17T08:00:00.000Z', 'h', 'p', 'x.pkg', 'ab', 'programmed', "
      "1, '{}', 10, '{\"record\":\"product\",\"time\":\"2026-12-17T08:00:00.000Z\"}')";
  EXPECT_EQ(sqlite3_exec(db, insert, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  const ProcessResult result = RunPkgflash({"report", "--store", store.uri()});
  // Exit status 3 is the one an invalid log line gives, with the message naming the store and the
  // record's id instead of a file and line.
  EXPECT_EQ(result.exit_status, 3) << result.err;
  EXPECT_NE(result.err.find(store.uri() + ": the record in product_records with id 41 is not a valid run log record: "
                            "its \"host\" is missing"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace pkgflash::test
