// `pkgflash station` as a process on one port of a simulated product that the
// test puts in and takes out, as an operator at the rack would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulated_product.h"
#include "tests/cli/child_process.h"
#include "tests/package/package_bytes.h"
#include "tests/support/sample_product.h"

namespace pkgflash::test {
namespace {

using namespace std::chrono_literals;
using sim::ReceivedEvent;

std::size_t WritesOf(const sim::SimulatedProduct& product, unsigned which) {
  const std::vector<ReceivedEvent> events = product.Events();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const ReceivedEvent& e) {
    return e.product == which && e.kind == ReceivedEvent::Kind::kWriteBlock;
  }));
}

class StationCommand : public ::testing::Test {
 protected:
  std::string WritePackage() { return scratch_.Write("product.pkg", SamplePackage()).string(); }
  // Reads the station's lines until one is `line`; every line read is kept.
  bool ReadUntil(ChildProcess& station, const std::string& line, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const std::optional<std::string> got = station.ReadLine(left);
      if (!got) return false;
      lines_.push_back(*got);
      if (*got == line) return true;
    }
    return false;
  }
  std::string Seen() const {
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

  ScratchDir scratch_;
  std::vector<std::string> lines_;
};

// Two good products one after the other, a failing one that stays in and is
// not programmed again, then a good one; SIGINT ends the station with its
// counters, and the log holds every entry and product.
TEST_F(StationCommand, ProgramsProductsAsTheyArePutInAndNeverAFailedOneTwice) {
  const std::string package = WritePackage();
  const std::string log = (scratch_.path() / "station.log").string();
  sim::SimulatedProduct product({SampleTarget()});
  ASSERT_TRUE(product.Start());
  product.TakeOut();  // the rack is empty when the station starts
  const std::string port = product.port_path();
  ChildProcess station(kPkgflash, {"station", package, "--port", port, "--baud", "115200", "--log", log},
                       ChildOutput{.stdout_pipe = true});
  const std::string p = port + ": ";

  ASSERT_TRUE(ReadUntil(station, p + "waiting for a product")) << Seen() << station.err();
  EXPECT_EQ(lines_.at(0).rfind("package " + package + ": 1 entries, SHA-256 ", 0), 0u) << Seen();
  EXPECT_EQ(lines_.at(1), "ports: " + port);

  product.PutIn();  // product 2 on the line: the first was taken out unused
  ASSERT_TRUE(ReadUntil(station, p + "PASS (port 1 good, 0 bad; total 1 good, 0 bad)")) << Seen();
  ASSERT_TRUE(ReadUntil(station, p + "take the product out")) << Seen();
  EXPECT_TRUE(product.FlashHoldsImage(SampleTarget(), SampleImage()));
  product.TakeOut();
  ASSERT_TRUE(ReadUntil(station, p + "removed")) << Seen();

  product.PutIn();
  ASSERT_TRUE(ReadUntil(station, p + "PASS (port 2 good, 0 bad; total 2 good, 0 bad)")) << Seen();
  EXPECT_TRUE(product.FlashHoldsImage(SampleTarget(), SampleImage()));
  product.TakeOut();
  ASSERT_TRUE(ReadUntil(station, p + "removed")) << Seen();

  product.PutIn(sim::FaultOptions{.refuse_block = 2});
  const unsigned failing = product.products_put_in();
  ASSERT_TRUE(ReadUntil(station, p + "FAIL refused: entry 1/1 \"ctrl\", block 3 (port 2 good, 1 bad; total 2 good, 1 bad)"))
      << Seen();
  ASSERT_TRUE(ReadUntil(station, p + "take the product out")) << Seen();
  const std::size_t writes = WritesOf(product, failing);
  EXPECT_EQ(writes, 3u);  // blocks 0, 1 and the refused 2
  // It stays in, answering its probes, for longer than the removal silence:
  // nothing more is written to it and nothing more is said.
  EXPECT_FALSE(station.ReadLine(2500ms)) << Seen();
  EXPECT_EQ(WritesOf(product, failing), writes);
  product.TakeOut();
  ASSERT_TRUE(ReadUntil(station, p + "removed")) << Seen();

  product.PutIn();
  ASSERT_TRUE(ReadUntil(station, p + "PASS (port 3 good, 1 bad; total 3 good, 1 bad)")) << Seen();
  EXPECT_TRUE(product.FlashHoldsImage(SampleTarget(), SampleImage()));

  station.Signal(SIGINT);
  while (const std::optional<std::string> line = station.ReadLine(5s)) lines_.push_back(*line);
  ASSERT_TRUE(station.Wait(5s));
  EXPECT_EQ(station.exit_status(), 0) << station.err();
  ASSERT_GE(lines_.size(), 3u);
  const auto word = [](const std::string& line, std::size_t k) {
    std::istringstream in(line);
    std::string w;
    for (std::size_t i = 0; i <= k; ++i) in >> w;
    return w;
  };
  const std::string& row = lines_[lines_.size() - 2];
  const std::string& total = lines_.back();
  EXPECT_EQ(word(lines_[lines_.size() - 3], 0), "port") << Seen();
  EXPECT_EQ(word(row, 0), port);
  EXPECT_EQ(word(row, 1), "3");
  EXPECT_EQ(word(row, 2), "1");
  EXPECT_EQ(word(row, 3), "4");
  EXPECT_EQ(word(total, 0), "total");
  EXPECT_EQ(word(total, 1), "3");
  EXPECT_EQ(word(total, 2), "1");

  // One entry record and one product record per product, in order, and
  // nothing for the time the rack was empty.
  std::ifstream in(log);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 8u);
  const char* results[] = {"programmed", "programmed", "refused", "programmed"};
  for (std::size_t k = 0; k < 4; ++k) {
    const nlohmann::json& entry = records[2 * k];
    const nlohmann::json& made = records[2 * k + 1];
    EXPECT_EQ(entry["record"], "entry");
    EXPECT_EQ(entry["result"], results[k]);
    EXPECT_EQ(entry["port"], port);
    EXPECT_EQ(made["record"], "product");
    EXPECT_EQ(made["result"], results[k]);
    EXPECT_EQ(made["station_count"], k + 1);
    EXPECT_EQ(made["package"], package);
    EXPECT_EQ(made["package_sha256"].get<std::string>().size(), 64u);
  }
}

// A description that holds a line break and a verdict: the station's lines
// show it escaped, so it cannot pass for a line of its own.
TEST_F(StationCommand, ADescriptionCannotForgeALine) {
  PackageBytes forged;
  forged.Header("demo", 1);
  forged.Entry(0x11, "x\nPASS\x1b[1A", kSampleImageSize, 5);
  const std::string package = scratch_.Write("forged.pkg", forged.bytes).string();
  sim::SimulatedProduct product({SampleTarget()});
  ASSERT_TRUE(product.Start());
  const std::string port = product.port_path();
  ChildProcess station(kPkgflash, {"station", package, "--port", port, "--baud", "115200"},
                       ChildOutput{.stdout_pipe = true});
  const std::string p = port + ": ";
  ASSERT_TRUE(ReadUntil(station, p + "PASS (port 1 good, 0 bad; total 1 good, 0 bad)")) << Seen() << station.err();
  EXPECT_NE(Seen().find(p + "programming entry 1/1 \"x\\x0aPASS\\x1b[1A\"\n"), std::string::npos) << Seen();
  for (const std::string& line : lines_) EXPECT_EQ(line.rfind("PASS", 0), std::string::npos) << Seen();
  station.Signal(SIGINT);
  while (station.ReadLine(5s)) {
  }
  ASSERT_TRUE(station.Wait(5s));
}

// A log that cannot be opened: nothing starts, nothing is sent to the port.
TEST_F(StationCommand, LogThatCannotBeOpenedStopsItBeforeAnyProbe) {
  const std::string package = WritePackage();
  sim::SimulatedProduct product({SampleTarget()});
  ASSERT_TRUE(product.Start());
  const std::string log = (scratch_.path() / "no-such-folder" / "station.log").string();
  const ProcessResult result =
      test::Run(kPkgflash, {"station", package, "--port", product.port_path(), "--log", log}, 10s);
  EXPECT_EQ(result.exit_status, 7) << result.err;
  EXPECT_NE(result.err.find(log), std::string::npos) << result.err;
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(product.Events().empty());
}

// The log's folder removed while the station runs: the next product's record
// goes nowhere anyone can read, so that product is not passed, and the
// station stops with the log's status instead of going on as if all is well.
TEST_F(StationCommand, LogRemovedWhileItRunsStopsItWithoutAnotherPass) {
  const std::string package = WritePackage();
  const std::filesystem::path folder = scratch_.path() / "logs";
  std::filesystem::create_directory(folder);
  const std::string log = (folder / "station.log").string();
  sim::SimulatedProduct product({SampleTarget()});
  ASSERT_TRUE(product.Start());
  const std::string port = product.port_path();
  ChildProcess station(kPkgflash, {"station", package, "--port", port, "--baud", "115200", "--log", log},
                       ChildOutput{.stdout_pipe = true});
  const std::string p = port + ": ";
  ASSERT_TRUE(ReadUntil(station, p + "PASS (port 1 good, 0 bad; total 1 good, 0 bad)")) << Seen() << station.err();
  ASSERT_TRUE(ReadUntil(station, p + "take the product out")) << Seen();
  product.TakeOut();
  ASSERT_TRUE(ReadUntil(station, p + "removed")) << Seen();

  std::filesystem::remove_all(folder);
  product.PutIn();
  while (const std::optional<std::string> line = station.ReadLine(10s)) lines_.push_back(*line);
  if (!station.Wait(5s)) station.Signal(SIGINT);
  ASSERT_TRUE(station.Wait(5s));
  EXPECT_EQ(Seen().find(p + "PASS (port 2"), std::string::npos) << Seen();
  EXPECT_EQ(station.exit_status(), 7) << station.err();
  EXPECT_NE(station.err().find(log + ": the run log file was removed or replaced"), std::string::npos)
      << station.err();
}

// The port is given by a link that an adapter's replugging points elsewhere
// (as udev does with /dev/serial/by-id): each product's records name the
// device the port led to when its run opened it.
TEST_F(StationCommand, RecordsNameTheDeviceThePortLedToAtItsOpen) {
  const std::string package = WritePackage();
  const std::string log = (scratch_.path() / "station.log").string();
  sim::SimulatedProduct first({SampleTarget()});
  sim::SimulatedProduct second({SampleTarget()});
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  const std::filesystem::path port = scratch_.path() / "rack-port";
  std::filesystem::create_symlink(first.port_path(), port);
  ChildProcess station(kPkgflash, {"station", package, "--port", port.string(), "--baud", "115200", "--log", log},
                       ChildOutput{.stdout_pipe = true});
  const std::string p = port.string() + ": ";
  ASSERT_TRUE(ReadUntil(station, p + "PASS (port 1 good, 0 bad; total 1 good, 0 bad)")) << Seen() << station.err();
  ASSERT_TRUE(ReadUntil(station, p + "take the product out")) << Seen();
  // Unplugged and back as another device, with the next product on it.
  first.TakeOut();
  std::filesystem::remove(port);
  std::filesystem::create_symlink(second.port_path(), port);
  ASSERT_TRUE(ReadUntil(station, p + "PASS (port 2 good, 0 bad; total 2 good, 0 bad)")) << Seen();
  EXPECT_TRUE(second.FlashHoldsImage(SampleTarget(), SampleImage()));
  station.Signal(SIGINT);
  ASSERT_TRUE(station.Wait(5s));

  std::ifstream in(log);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 4u);
  const std::string devices[] = {std::filesystem::canonical(first.port_path()).string(),
                                 std::filesystem::canonical(second.port_path()).string()};
  for (std::size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(records[k]["port"], port.string());
    EXPECT_EQ(records[k]["device"]["path"], devices[k / 2]) << k;
  }
}

// --wait given empty is no number of seconds, for `program` as for `station`
// (before, `program` took it as not given and probed for ever).
TEST_F(StationCommand, EmptyWaitIsRefusedByBothCommands) {
  const std::string package = WritePackage();
  sim::SimulatedProduct product({SampleTarget()});
  ASSERT_TRUE(product.Start());
  product.TakeOut();
  for (const char* command : {"program", "station"}) {
    SCOPED_TRACE(command);
    const ProcessResult result = test::Run(kPkgflash, {command, package, "--port", product.port_path(), "--wait", ""}, 10s);
    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_NE(result.err.find("--wait \"\": give seconds above 0"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(product.Events().empty());
}

}  // namespace
}  // namespace pkgflash::test
