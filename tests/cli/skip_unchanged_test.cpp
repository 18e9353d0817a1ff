// `pkgflash program --skip-unchanged` end to end: the built command against
// simulated products on real pseudo-terminals, whose flash persists between
// runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "sim/simulated_product.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::ReceivedEvent;

sim::TargetId Target(std::uint8_t id) {
  sim::TargetId t;
  t.fill(id);
  return t;
}

// Two controllers: 0x11 with 1000 bytes, 0x22 with 3000.
PackageBytes TwoEntries() {
  PackageBytes package;
  package.Header("demo", 2);
  package.Entry(0x11, "main", 1000, 3);
  package.Entry(0x22, "panel", 3000, 77);
  return package;
}

class SkipUnchanged : public ::testing::Test {
 protected:
  std::unique_ptr<sim::SimulatedProduct> StartProduct(const sim::FaultOptions& faults = {}) {
    auto product = std::make_unique<sim::SimulatedProduct>(std::vector<sim::TargetId>{Target(0x11), Target(0x22)},
                                                            faults);
    std::string error;
    if (!product->Start(&error)) ADD_FAILURE() << "the simulated product did not start: " << error;
    return product;
  }

  // One `program` run; its entry records, in order, from its own log.
  struct Run {
    int exit_status = -1;
    std::string out, err;
    std::vector<json> entries;
  };
  Run Program(const PackageBytes& package, const sim::SimulatedProduct& product, bool skip) {
    const std::string path = scratch_.Write("product-" + std::to_string(++runs_) + ".pkg", package.bytes).string();
    const std::string log = (scratch_.path() / ("run-" + std::to_string(runs_) + ".jsonl")).string();
    std::vector<std::string> args = {"program", path, "--port", product.port_path(), "--log", log};
    if (skip) args.push_back("--skip-unchanged");
    ChildProcess child(kPkgflash, args);
    Run run;
    if (!child.Wait(60s)) {
      ADD_FAILURE() << "pkgflash program did not end";
      return run;
    }
    run.exit_status = child.exit_status();
    run.out = child.out();
    run.err = child.err();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      json record = json::parse(line);
      if (record["record"] == "entry") run.entries.push_back(std::move(record));
    }
    return run;
  }

  // Blocks each controller was sent, from event `from` of the product's on.
  static std::vector<std::size_t> BlocksWritten(const sim::SimulatedProduct& product, std::size_t from) {
    std::vector<std::size_t> blocks(2, 0);
    const std::vector<ReceivedEvent> events = product.Events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].kind != ReceivedEvent::Kind::kWriteBlock) continue;
      blocks[events[i].target == Target(0x11) ? 0 : 1] += 1;
    }
    return blocks;
  }

  ScratchDir scratch_;
  int runs_ = 0;
};

// The first run finds erased flash: each 0x0005 before writing fails and the
// entry is programmed. The second finds both images there and sends no block.
TEST_F(SkipUnchanged, TheSecondRunIntoOneProductSendsNoBlockAndItsRecordsSaySkipped) {
  auto product = StartProduct();
  const PackageBytes package = TwoEntries();

  const Run first = Program(package, *product, true);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(BlocksWritten(*product, 0), (std::vector<std::size_t>{4, 12}));
  const std::vector<ReceivedEvent> after_first = product->Events();
  const auto refused_checks = std::count_if(after_first.begin(), after_first.end(), [](const ReceivedEvent& e) {
    return e.kind == ReceivedEvent::Kind::kCheckImage32 && e.refused;
  });
  EXPECT_EQ(refused_checks, 2);
  ASSERT_EQ(first.entries.size(), 2u);
  for (const json& entry : first.entries) {
    EXPECT_EQ(entry["skipped"], false);
    EXPECT_EQ(entry["checked"], true);
    EXPECT_EQ(entry["result"], "programmed");
  }
  EXPECT_EQ(first.out, "programmed: 2 of 2 entries\n");

  const Run second = Program(package, *product, true);
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(BlocksWritten(*product, after_first.size()), (std::vector<std::size_t>{0, 0}));
  ASSERT_EQ(second.entries.size(), 2u);
  for (const json& entry : second.entries) {
    EXPECT_EQ(entry["skipped"], true);
    EXPECT_EQ(entry["checked"], true);
    EXPECT_EQ(entry["blocks"], 0);
    EXPECT_EQ(entry["result"], "programmed");
  }
  EXPECT_EQ(second.out,
            "programmed: 2 of 2 entries\n"
            "entries 1, 2 skipped as unchanged (their flash already held the image)\n");
  EXPECT_NE(second.err.find("  entry 1 unchanged, skipped\n"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("  entry 2 unchanged, skipped\n"), std::string::npos) << second.err;
}

TEST_F(SkipUnchanged, AnEntryThatDiffersInOneByteIsTheOnlyOneProgrammed) {
  auto product = StartProduct();
  ASSERT_EQ(Program(TwoEntries(), *product, false).exit_status, 0);
  const std::size_t before = product->Events().size();

  PackageBytes changed = TwoEntries();
  changed.bytes.back() ^= 0x01;  // the last byte of the second image
  const Run run = Program(changed, *product, true);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(BlocksWritten(*product, before), (std::vector<std::size_t>{0, 12}));
  ASSERT_EQ(run.entries.size(), 2u);
  EXPECT_EQ(run.entries[0]["skipped"], true);
  EXPECT_EQ(run.entries[1]["skipped"], false);
  EXPECT_EQ(run.entries[1]["blocks"], 12);
  Bytes panel(changed.bytes.end() - 3000, changed.bytes.end());
  EXPECT_TRUE(product->FlashHoldsImage(Target(0x22), panel));
  EXPECT_EQ(run.out,
            "programmed: 2 of 2 entries\n"
            "entry 1 skipped as unchanged (its flash already held the image)\n");
}

// What is always programmed, however often: bootloaders without the 32-bit
// check, and every bootloader without the option.
TEST_F(SkipUnchanged, WhatIsNeverSkipped) {
  struct Case {
    const char* name;
    sim::FaultOptions faults;
    bool skip;
  };
  const std::vector<Case> cases = {
      {"revision 2 without the 32-bit check", sim::FaultOptions{.check32 = false}, true},
      {"revision 1", sim::FaultOptions{.revision = 1}, true},
      {"without --skip-unchanged", sim::FaultOptions{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto product = StartProduct(c.faults);
    ASSERT_EQ(Program(TwoEntries(), *product, c.skip).exit_status, 0);
    const std::size_t before = product->Events().size();
    const Run again = Program(TwoEntries(), *product, c.skip);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(BlocksWritten(*product, before), (std::vector<std::size_t>{4, 12}));
    ASSERT_EQ(again.entries.size(), 2u);
    for (const json& entry : again.entries) EXPECT_EQ(entry["skipped"], false);
    EXPECT_EQ(again.out, "programmed: 2 of 2 entries\n");
    EXPECT_EQ(again.err.find("skipped"), std::string::npos) << again.err;
  }
}

// Several ports at once: the summary after the table names, per port, the
// entries skipped; a port whose product differs names none.
TEST_F(SkipUnchanged, TheSummaryOfSeveralPortsNamesWhatEachSkipped) {
  auto same = StartProduct();
  auto other = StartProduct();
  ASSERT_EQ(Program(TwoEntries(), *same, false).exit_status, 0);
  const std::string path = scratch_.Write("several.pkg", TwoEntries().bytes).string();
  ChildProcess child(kPkgflash,
                     {"program", path, "--port", same->port_path(), "--port", other->port_path(), "--skip-unchanged"});
  ASSERT_TRUE(child.Wait(60s));
  EXPECT_EQ(child.exit_status(), 0) << child.err();
  const std::string skipped = same->port_path() + ": entries 1, 2 skipped as unchanged (their flash already held the image)\n";
  EXPECT_NE(child.out().find(skipped), std::string::npos) << child.out();
  EXPECT_EQ(child.out().find(other->port_path() + ": entr"), std::string::npos) << child.out();
  const Bytes package = TwoEntries().bytes;
  EXPECT_TRUE(other->FlashHoldsImage(Target(0x22), Bytes(package.end() - 3000, package.end())));
}

// The station skips as `program` does: a product whose flash already holds
// the package passes with nothing sent, its PASS line names what was
// skipped, and the summary counts it.
TEST_F(SkipUnchanged, TheStationSaysWhatItSkipped) {
  auto product = StartProduct();
  ASSERT_EQ(Program(TwoEntries(), *product, false).exit_status, 0);
  const std::size_t before = product->Events().size();
  const std::string package = scratch_.Write("station.pkg", TwoEntries().bytes).string();
  const std::string port = product->port_path();
  ChildProcess station(kPkgflash, {"station", package, "--port", port, "--skip-unchanged"},
                       ChildOutput{.stdout_pipe = true});
  std::vector<std::string> lines;
  const std::string pass = port + ": PASS (port 1 good, 0 bad; total 1 good, 0 bad); entries 1, 2 skipped as "
                                  "unchanged (their flash already held the image)";
  bool passed = false;
  while (const std::optional<std::string> line = station.ReadLine(10s)) {
    lines.push_back(*line);
    if (*line == pass) {
      passed = true;
      break;
    }
  }
  station.Signal(SIGINT);
  while (const std::optional<std::string> line = station.ReadLine(5s)) lines.push_back(*line);
  ASSERT_TRUE(station.Wait(5s));
  std::string seen;
  for (const std::string& line : lines) seen += line + "\n";
  EXPECT_TRUE(passed) << seen << station.err();
  EXPECT_EQ(station.exit_status(), 0) << station.err();
  EXPECT_EQ(BlocksWritten(*product, before), (std::vector<std::size_t>{0, 0}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), port + ": 2 entries skipped as unchanged") << seen;
}

}  // namespace
}  // namespace pkgflash::test
