/*
 * Checks RunRecorder, which turns a run's events into entry records and one product record,
 * written to a RunLog or to a list of RecordSink objects. Tests play scripted steps through
 * OnRunEvent while a FakeClock moves forward by each step's after_ms, so durations come out exact.
 * An entry's record is written at the event that ends the entry: the next EntryBegun for revision
 * 1, EntryChecked for revision 2, or the run's end. MayComplete acts as the completion gate and
 * writes what is still pending before the run may report success. A failed write is kept in
 * failure(), turns the product into "log-error", and is gone once the next run has been played.
 */
#include "runlog/run_recorder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "digest/sha256.h"
#include "package/package_loader.h"
#include "runlog/run_log.h"
#include "tests/package/package_bytes.h"
#ifndef _WIN32
#include "tests/runlog/file_size_limit.h"
#endif

namespace pkgflash::runlog {
namespace {

using nlohmann::json;
using run::RunEnd;
using test::ScratchDir;

// Time moves only when a test changes now, which starts at the clock's epoch.
class FakeClock final : public run::Clock {
 public:
  time_point Now() const override { return now; }
  time_point now{};
};

// Two entries: 300 bytes (two blocks) for controller 0x11, 100 bytes (one
// block) for 0x22, whose description is KOI8-R in the file.
FirmwarePackage TwoEntries() {
  // Entry 0 holds 300 bytes for target 0x11 and entry 1 holds 100 bytes for 0x22; the bytes of
  // entry 0's image begin at 1 and count up, as DigestsAreThoseOfTheImages relies on. The package
  // is loaded from memory under the name "two.pkg".
  test::PackageBytes file;
  file.Header("PRODUCT", 2).Entry(0x11, "MAIN", 300, 1).Entry(0x22, "\xef\xd3\xce\xcf\xd7\xce\xcf\xca", 100, 7);
  FirmwarePackage package;
  EXPECT_EQ(LoadPackageFromBytes(file.bytes, "two.pkg", package), LoadResult::Loaded);
  return package;
}

// by_path is left empty, and no signer or operator is set; the tests check only the fields set
// here.
Origin TestOrigin() {
  Origin origin;
  origin.host = "rack-3";
  origin.tool_version = "9.9.9";
  origin.port = "ttyUSB0";
  origin.device = {"/dev/ttyUSB0", "/dev/serial/by-id/usb-X-if00-port0"};
  origin.package = "two.pkg";
  origin.package_sha256 = std::string(64, 'a');
  return origin;
}

// Parses every line, so it throws on a cut line; tests that expect one use WholeLines.
std::vector<json> Lines(const std::filesystem::path& file) {
  const test::Bytes bytes = test::ReadFile(file);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// A scripted run: each step is an event and the milliseconds that pass before it.
struct Step {
  int after_ms = 0;
  run::RunEvent event;
};

// The event carries no description or target id, so the values the records show must come from the
// package.
run::EntryBegun Begun(std::int32_t entry) {
  return {.entry = entry, .file_count = 2, .size = entry == 0 ? 300u : 100u, .description = {}, .target_id = {}};
}
// The offset is block × 256, so block 1 of entry 0 starts at 256.
run::BlockSent Sent(std::int32_t entry, std::uint16_t block, int resend = 0) {
  return {.entry = entry, .block = block, .offset = block * 256u, .size = entry == 0 ? 300u : 100u, .resend = resend};
}
// done is capped at the image size: entry 0 gives 256, then min(300, 512) = 300; entry 1 gives
// min(100, 256) = 100.
run::BlockAcknowledged Acked(std::int32_t entry, std::uint16_t block) {
  const std::uint32_t size = entry == 0 ? 300u : 100u;
  return {.entry = entry, .block = block, .done = std::min(size, (block + 1) * 256u), .size = size};
}
run::RunEnded Ended(RunEnd outcome, std::int32_t entry) {
  run::RunEnded ended;
  ended.outcome = outcome;
  ended.port_name = "/dev/ttyUSB0";
  ended.entry = entry;
  return ended;
}

// The steps of entry `entry` from its start to its last acknowledgement.
std::vector<Step> WholeEntry(std::int32_t entry, int revision) {
  // The bootloader answers 40 ms after the wait begins, then each block takes 10 ms to send and 20
  // ms to acknowledge: entry 0 takes 40 + 30 + 30 = 100 ms and entry 1 takes 70 ms. No
  // EntryChecked is added; revision-2 cases add it themselves.
  std::vector<Step> steps{{0, Begun(entry)}, {0, run::AwaitingBootloader{entry}},
                          {40, run::BootloaderAnswered{entry, revision}}};
  const std::uint16_t blocks = entry == 0 ? 2 : 1;
  for (std::uint16_t block = 0; block < blocks; ++block) {
    steps.push_back({10, Sent(entry, block)});
    steps.push_back({20, Acked(entry, block)});
  }
  return steps;
}

std::vector<Step> Concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What one entry record must say; `revision` 0 for null.
struct EntryExpected {
  int entry;
  int revision;
  // Counts acknowledged blocks: a resend adds none, and a block sent but never acknowledged is not
  // counted.
  unsigned blocks;
  unsigned resends;
  bool checked;
  const char* result;
  bool skipped = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<EntryExpected> entries;
  const char* product_result;
  unsigned entries_programmed;
};

// Later tests pick cases by index: 0 is revision 1 with both entries, 1 is revision 2 with checks,
// 4 is the second controller never answering, and 6 is cancelled while probing. The skipped entry
// still counts as programmed with 0 blocks, and a run that cannot open its port writes only a
// product record.
std::vector<Case> Cases() {
  const Step started{0, run::RunStarted{"/dev/ttyUSB0"}};
  return {
      {"revision 1, both entries",
       Concat({{started}, WholeEntry(0, 1), WholeEntry(1, 1), {{5, Ended(RunEnd::Completed, 1)}}}),
       {{0, 1, 2, 0, false, "programmed"}, {1, 1, 1, 0, false, "programmed"}},
       "programmed",
       2},
      {"revision 2, checked, a block resent",
       Concat({{started}, WholeEntry(0, 2),
               {{10, Sent(0, 1, 1)}, {5, run::EntryChecked{0}}},
               WholeEntry(1, 2),
               {{5, run::EntryChecked{1}}, {1, Ended(RunEnd::Completed, 1)}}}),
       {{0, 2, 2, 1, true, "programmed"}, {1, 2, 1, 0, true, "programmed"}},
       "programmed",
       2},
      {"a block refused",
       Concat({{started, {0, Begun(0)}, {40, run::BootloaderAnswered{0, 2}}, {10, Sent(0, 0)}, {20, Acked(0, 0)},
                {10, Sent(0, 1)}, {20, Ended(RunEnd::Refused, 0)}}}),
       {{0, 2, 1, 0, false, "refused"}},
       "refused",
       0},
      {"the image check failed",
       Concat({{started}, WholeEntry(0, 2), {{20, Ended(RunEnd::CheckFailed, 0)}}}),
       {{0, 2, 2, 0, false, "check-failed"}},
       "check-failed",
       0},
      {"the second controller never answers",
       Concat({{started}, WholeEntry(0, 2),
               {{5, run::EntryChecked{0}}, {0, Begun(1)}, {0, run::AwaitingBootloader{1}},
                {3000, Ended(RunEnd::TimedOut, 1)}}}),
       {{0, 2, 2, 0, true, "programmed"}, {1, 0, 0, 0, false, "timeout"}},
       "timeout",
       1},
      {"the port is lost in the second entry",
       Concat({{started}, WholeEntry(0, 1), {{0, Begun(1)}, {40, run::BootloaderAnswered{1, 1}},
                                             {10, Sent(1, 0)}, {5, Ended(RunEnd::PortLost, 1)}}}),
       {{0, 1, 2, 0, false, "programmed"}, {1, 1, 0, 0, false, "port-lost"}},
       "port-lost",
       1},
      {"cancelled while probing",
       {started, {0, Begun(0)}, {0, run::AwaitingBootloader{0}}, {700, Ended(RunEnd::Cancelled, 0)}},
       {{0, 0, 0, 0, false, "cancelled"}},
       "cancelled",
       0},
      {"ended for the log in the second entry",
       Concat({{started}, WholeEntry(0, 1), {{0, Begun(1)}, {40, run::BootloaderAnswered{1, 1}},
                                             {10, Sent(1, 0)}, {5, Ended(RunEnd::LogFailed, 1)}}}),
       {{0, 1, 2, 0, false, "programmed"}, {1, 1, 0, 0, false, "log-error"}},
       "log-error",
       1},
      {"the port cannot be opened", {{0, Ended(RunEnd::OpenFailed, -1)}}, {}, "port-error", 0},
      {"the first entry skipped as unchanged",
       Concat({{started, {0, Begun(0)}, {0, run::AwaitingBootloader{0}}, {40, run::BootloaderAnswered{0, 2}},
                {5, run::EntryChecked{.entry = 0, .skipped = true}}},
               WholeEntry(1, 2),
               {{5, run::EntryChecked{1}}, {1, Ended(RunEnd::Completed, 1)}}}),
       {{0, 2, 0, 0, true, "programmed", true}, {1, 2, 1, 0, true, "programmed"}},
       "programmed",
       2},
  };
}

void Play(RunRecorder& recorder, FakeClock& clock, const std::vector<Step>& steps,
          const std::function<void(std::size_t)>& after_each = {}) {
  // The clock moves before the event is delivered, so each event sees the time after its wait;
  // after_each lets a test look at the file between events.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock.now += std::chrono::milliseconds(steps[i].after_ms);
    recorder.OnRunEvent(steps[i].event);
    if (after_each) after_each(i);
  }
}

TEST(RunRecorder, RecordsEachEntryAttemptAndTheProduct) {
  const FirmwarePackage package = TwoEntries();
  const std::vector<std::string> digests = ImageDigests(package);
  ASSERT_EQ(digests.size(), 2u);
  // Each case gets a new log and recorder, so the lines of the file are those of that run alone.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const auto file = dir.path() / "run.jsonl";
    auto log = RunLog::Open(file.string());
    ASSERT_TRUE(log) << log.error().message;
    FakeClock clock;
    RunRecorder recorder(*log, TestOrigin(), package, digests, clock);
    Play(recorder, clock, c.steps);
    EXPECT_FALSE(recorder.failure());

    const std::vector<json> lines = Lines(file);
    // One line per entry attempt, then the product line last.
    ASSERT_EQ(lines.size(), c.entries.size() + 1);
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const EntryExpected& want = c.entries[i];
      const json& line = lines[i];
      const auto entry = static_cast<std::size_t>(want.entry);
      EXPECT_EQ(line["record"], "entry");
      EXPECT_EQ(line["port"], "ttyUSB0");
      EXPECT_EQ(line["device"]["by_id"], "/dev/serial/by-id/usb-X-if00-port0");
      EXPECT_EQ(line["package_sha256"], std::string(64, 'a'));
      EXPECT_EQ(line["entry"], want.entry);
      // Target byte 0x11 repeated over 16 bytes reads as 32 '1' characters in hex, 0x22 as 32 '2'
      // characters.
      EXPECT_EQ(line["target_id"], std::string(32, entry == 0 ? '1' : '2'));
      EXPECT_EQ(line["description"], entry == 0 ? "MAIN" : "Основной");
      EXPECT_EQ(line["size"], entry == 0 ? 300 : 100);
      EXPECT_EQ(line["image_sha256"], digests[entry]);
      if (want.revision == 0) {
        EXPECT_TRUE(line["revision"].is_null());
      } else {
        EXPECT_EQ(line["revision"], want.revision);
      }
      EXPECT_EQ(line["blocks"], want.blocks);
      EXPECT_EQ(line["resends"], want.resends);
      EXPECT_EQ(line["checked"], want.checked);
      EXPECT_EQ(line["skipped"], want.skipped);
      EXPECT_EQ(line["result"], want.result);
    }
    const json& product = lines.back();
    EXPECT_EQ(product["record"], "product");
    EXPECT_EQ(product["result"], c.product_result);
    EXPECT_EQ(product["entries_programmed"], c.entries_programmed);
    // SetStationCount was never called, so station_count must be left out.
    EXPECT_FALSE(product.contains("station_count"));
  }
}

TEST(RunRecorder, DigestsAreThoseOfTheImages) {
  const FirmwarePackage package = TwoEntries();
  std::vector<std::uint8_t> first(300);
  // The values wrap in a byte: i = 255 gives 256, stored as 0.
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(1 + i);
  EXPECT_EQ(ImageDigests(package).front(), Sha256Hex(first).value());
}

// Case 4: entry 0 runs from its EntryBegun at 0 ms to its check at 40 + 30 + 30 + 5 = 105 ms.
// Entry 1 begins at that same moment and ends 3000 ms later, and the product spans the whole run
// from RunStarted.
TEST(RunRecorder, DurationsComeFromTheRunsClock) {
  const FirmwarePackage package = TwoEntries();
  const ScratchDir dir;
  const auto file = dir.path() / "run.jsonl";
  auto log = RunLog::Open(file.string());
  ASSERT_TRUE(log);
  FakeClock clock;
  RunRecorder recorder(*log, TestOrigin(), package, ImageDigests(package), clock);
  Play(recorder, clock, Cases()[4].steps);  // the second controller never answers
  const std::vector<json> lines = Lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["duration_ms"], 40 + 30 + 30 + 5);
  EXPECT_EQ(lines[1]["duration_ms"], 3000);
  EXPECT_EQ(lines[2]["duration_ms"], 40 + 30 + 30 + 5 + 3000);
}

// Each record is on disk before the run takes its next step: the entry of a
// revision-1 bootloader when the next begins, that of revision 2 at its check.
TEST(RunRecorder, WritesEachRecordWithinTheEventThatEndsIt) {
  const FirmwarePackage package = TwoEntries();
  for (const std::size_t which : {std::size_t{0}, std::size_t{1}}) {
    const Case c = Cases()[which];
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    const auto file = dir.path() / "run.jsonl";
    auto log = RunLog::Open(file.string());
    ASSERT_TRUE(log);
    FakeClock clock;
    RunRecorder recorder(*log, TestOrigin(), package, ImageDigests(package), clock);
    std::size_t written = 0;
    Play(recorder, clock, c.steps, [&](std::size_t i) {
      const run::RunEvent& event = c.steps[i].event;
      const auto* begun = std::get_if<run::EntryBegun>(&event);
      // Revision 1 (which 0) writes entry 0's record when entry 1 begins, then entry 1's record
      // and the product at the end, 2 lines; revision 2 writes each entry at its EntryChecked and
      // only the product at the end.
      const bool ends_entry = std::holds_alternative<run::EntryChecked>(event) ||
                              (begun != nullptr && begun->entry > 0 && which == 0);
      if (ends_entry) written += 1;
      if (std::holds_alternative<run::RunEnded>(event)) written += which == 0 ? 2 : 1;
      EXPECT_EQ(Lines(file).size(), written) << "after step " << i;
    });
  }
}

TEST(RunRecorder, StationModeCountsAndSkipsRunsWithoutAProduct) {
  const FirmwarePackage package = TwoEntries();
  const ScratchDir dir;
  const auto file = dir.path() / "run.jsonl";
  auto log = RunLog::Open(file.string());
  ASSERT_TRUE(log);
  FakeClock clock;
  RunRecorder recorder(*log, TestOrigin(), package, ImageDigests(package), clock);
  // Only runs in which a bootloader answered are recorded, and each recorded product carries the
  // station count that was set.
  recorder.SetRecordOnlyAnsweredRuns(true);
  recorder.SetStationCount(4);
  Play(recorder, clock, Cases()[6].steps);  // probing, then cancelled: no product was there
  EXPECT_TRUE(Lines(file).empty());
  // The same recorder and clock go on to a second run; the cancelled run left nothing behind in
  // the log.
  Play(recorder, clock, Cases()[4].steps);  // a product whose second controller never answers
  const std::vector<json> lines = Lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["result"], "timeout");
  EXPECT_EQ(lines[2]["station_count"], 4);
}

#ifndef _WIN32
// A record that cannot be written fails the run's product: the front end
// ends the run, and the product record says "log-error" if it can be written.
TEST(RunRecorder, AnEntryThatCannotBeWrittenMakesTheProductALogError) {
  const FirmwarePackage package = TwoEntries();
  const ScratchDir dir;
  const auto file = dir.path() / "run.jsonl";
  auto log = RunLog::Open(file.string());
  ASSERT_TRUE(log);
  FakeClock clock;
  RunRecorder recorder(*log, TestOrigin(), package, ImageDigests(package), clock);
  const std::vector<Step> steps = Cases()[1].steps;  // revision 2, both entries
  std::size_t i = 0;
  // Events up to entry 0's check; nothing has been written yet, so the 10-byte limit below cuts
  // that entry's record after 10 bytes.
  for (; !std::holds_alternative<run::EntryChecked>(steps[i].event); ++i) recorder.OnRunEvent(steps[i].event);
  {
    const test::FileSizeLimit full(10);
    recorder.OnRunEvent(steps[i].event);
  }
  ASSERT_TRUE(recorder.failure());
  EXPECT_NE(recorder.failure()->message.find(std::strerror(EFBIG)), std::string::npos)
      << recorder.failure()->message;
  // What the front end does then: it cancels the run.
  recorder.OnRunEvent(Ended(RunEnd::Cancelled, 1));
  std::vector<json> lines;
  const test::Bytes bytes = test::ReadFile(file);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(in, line);) {
    if (json::accept(line)) lines.push_back(json::parse(line));  // the cut line is skipped
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["record"], "product");
  EXPECT_EQ(lines[0]["result"], "log-error");
  EXPECT_EQ(lines[0]["entries_programmed"], 1);

  // The next run starts with a clean slate.
  Play(recorder, clock, Cases()[0].steps);
  EXPECT_FALSE(recorder.failure());
}

// The lines of `file` that parse; a line cut off part-way is skipped.
std::vector<json> WholeLines(const std::filesystem::path& file) {
  std::vector<json> lines;
  const test::Bytes bytes = test::ReadFile(file);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(in, line);) {
    if (json::accept(line)) lines.push_back(json::parse(line));
  }
  return lines;
}

// A completed run (revision 1, whose last entry ends only with the run, and
// revision 2, whose last entry ends at its check) up to its completion.
std::vector<Step> UpToCompletion(std::size_t which) {
  // Drops the final RunEnded, so the run stops where the front end would call the gate.
  std::vector<Step> steps = Cases()[which].steps;
  steps.pop_back();
  return steps;
}

// As the run's completion gate the recorder writes the whole run before the
// run reports its success, and nothing more at its end.
TEST(RunRecorder, TheGateWritesTheRunBeforeItsSuccess) {
  const FirmwarePackage package = TwoEntries();
  for (const std::size_t which : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(Cases()[which].name);
    const ScratchDir dir;
    const auto file = dir.path() / "run.jsonl";
    auto log = RunLog::Open(file.string());
    ASSERT_TRUE(log);
    FakeClock clock;
    RunRecorder recorder(*log, TestOrigin(), package, ImageDigests(package), clock);
    Play(recorder, clock, UpToCompletion(which));
    EXPECT_TRUE(recorder.MayComplete());
    std::vector<json> lines = Lines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["record"], "entry");
    EXPECT_EQ(lines[1]["result"], "programmed");
    EXPECT_EQ(lines[2]["record"], "product");
    EXPECT_EQ(lines[2]["result"], "programmed");
    EXPECT_EQ(lines[2]["entries_programmed"], 2);
    recorder.OnRunEvent(Ended(RunEnd::Completed, -1));
    EXPECT_EQ(Lines(file).size(), 3u);
    EXPECT_FALSE(recorder.failure());
  }
}

// The product record is the last write of a run: when it fails, the gate
// refuses, the run ends as a log failure, and the product record that
// follows says "log-error", once. No "programmed" product is in the log.
TEST(RunRecorder, AProductRecordThatCannotBeWrittenRefusesTheCompletion) {
  const FirmwarePackage package = TwoEntries();
  for (const std::size_t which : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(Cases()[which].name);
    // The same run to a log that takes everything: where its product line begins.
    std::size_t product_line = 0;
    std::size_t whole = 0;
    {
      const ScratchDir dir;
      const auto file = dir.path() / "run.jsonl";
      auto log = RunLog::Open(file.string());
      ASSERT_TRUE(log);
      FakeClock clock;
      RunRecorder recorder(*log, TestOrigin(), package, ImageDigests(package), clock);
      Play(recorder, clock, Cases()[which].steps);
      const test::Bytes bytes = test::ReadFile(file);
      whole = bytes.size();
      // The byte after the line end that comes before the final one: the offset where the product
      // line begins.
      product_line = std::string(bytes.begin(), bytes.end() - 1).rfind('\n') + 1;
    }
    const ScratchDir dir;
    const auto file = dir.path() / "run.jsonl";
    auto log = RunLog::Open(file.string());
    ASSERT_TRUE(log);
    FakeClock clock;
    RunRecorder recorder(*log, TestOrigin(), package, ImageDigests(package), clock);
    Play(recorder, clock, UpToCompletion(which));
    {
      // Entries fit and the product is cut halfway: if the product line ran from 900 to 1200, the
      // limit would be 1050. For revision 1 the gate writes entry 1's record first, which ends
      // before that offset and so fits.
      const test::FileSizeLimit full(static_cast<rlim_t>(product_line + (whole - product_line) / 2));
      EXPECT_FALSE(recorder.MayComplete());
    }
    ASSERT_TRUE(recorder.failure());
    EXPECT_NE(recorder.failure()->message.find(std::strerror(EFBIG)), std::string::npos);
    std::vector<json> lines = WholeLines(file);
    ASSERT_EQ(lines.size(), 2u);  // both entries; the product line is cut off
    EXPECT_EQ(lines[1]["result"], "programmed");

    // The product written after the failure carries entries_programmed 2, since both images went
    // in before the product record failed.
    recorder.OnRunEvent(Ended(RunEnd::LogFailed, 1));
    lines = WholeLines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["record"], "product");
    EXPECT_EQ(lines[2]["result"], "log-error");
    EXPECT_EQ(lines[2]["entries_programmed"], 2);  // every image went in
  }
}

// A record that failed earlier in the run: the gate refuses without writing,
// and the product is a log error.
TEST(RunRecorder, TheGateRefusesARunWithAMissingRecord) {
  const FirmwarePackage package = TwoEntries();
  const ScratchDir dir;
  const auto file = dir.path() / "run.jsonl";
  auto log = RunLog::Open(file.string());
  ASSERT_TRUE(log);
  FakeClock clock;
  RunRecorder recorder(*log, TestOrigin(), package, ImageDigests(package), clock);
  const std::vector<Step> steps = UpToCompletion(1);  // revision 2: the last entry ends at its check
  // Entry 0's record is on disk before the limit, so the file is already longer than 10 bytes and
  // the write of entry 1's record at its check fails at once.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) recorder.OnRunEvent(steps[i].event);
  {
    const test::FileSizeLimit full(10);
    recorder.OnRunEvent(steps.back().event);
  }
  ASSERT_TRUE(recorder.failure());
  const std::vector<json> before = WholeLines(file);
  EXPECT_FALSE(recorder.MayComplete());
  // The gate adds no whole line once a record has failed.
  EXPECT_EQ(WholeLines(file).size(), before.size());
  recorder.OnRunEvent(Ended(RunEnd::LogFailed, 1));
  const std::vector<json> lines = WholeLines(file);
  ASSERT_EQ(lines.size(), before.size() + 1);
  EXPECT_EQ(lines.back()["record"], "product");
  EXPECT_EQ(lines.back()["result"], "log-error");
}

TEST(RunRecorder, ALogThatCannotBeWrittenSaysSo) {
  const FirmwarePackage package = TwoEntries();
  auto log = RunLog::Open("/dev/full");
  ASSERT_TRUE(log);
  FakeClock clock;
  RunRecorder recorder(*log, TestOrigin(), package, ImageDigests(package), clock);
  Play(recorder, clock, Cases()[0].steps);
  ASSERT_TRUE(recorder.failure());
  // The failure has kind Log and names the path of the log.
  EXPECT_EQ(recorder.failure()->kind, ErrorKind::Log);
  EXPECT_NE(recorder.failure()->message.find("/dev/full"), std::string::npos);
}
// A sink in memory that keeps each record's line, or refuses product records.
class MemorySink final : public RecordSink {
 public:
  // Entry records are always taken; product records are refused when asked. Records go through
  // JsonLine, so lines hold the same JSON a file would.
  explicit MemorySink(bool refuses_products) : refuses_products_(refuses_products) {}
  Status Append(const EntryRecord& record) override {
    lines.push_back(json::parse(JsonLine(record)));
    return {};
  }
  Status Append(const ProductRecord& record) override {
    if (refuses_products_) return Error(ErrorKind::Log, "store: refused");
    lines.push_back(json::parse(JsonLine(record)));
    return {};
  }
  std::vector<json> lines;

 private:
  bool refuses_products_;
};

// Every record goes to every sink; it counts as written only when each took
// it, so a run one sink refused is not complete, and the other sink still
// holds what it took.
TEST(RunRecorder, ARecordIsWrittenOnlyWhenEverySinkTookIt) {
  const FirmwarePackage package = TwoEntries();
  // -1 has no sink refusing; 0 and 1 make that sink refuse products.
  for (const int refusing : {-1, 0, 1}) {
    SCOPED_TRACE(refusing);
    MemorySink sinks[] = {MemorySink(refusing == 0), MemorySink(refusing == 1)};
    FakeClock clock;
    // The recorder takes sinks by pointer, so the sinks array must outlive it.
    RunRecorder recorder({&sinks[0], &sinks[1]}, TestOrigin(), package, ImageDigests(package), clock);
    Play(recorder, clock, UpToCompletion(0));
    EXPECT_EQ(recorder.MayComplete(), refusing < 0);
    EXPECT_EQ(recorder.failure().has_value(), refusing >= 0);
    if (refusing >= 0) {
      // The message is the sink's own, word for word, without a path added.
      EXPECT_EQ(recorder.failure()->message, "store: refused");
    }
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      const std::vector<json>& lines = sinks[k].lines;
      // The refusing sink holds only the two entries; the other also holds the product, which is
      // not taken back.
      ASSERT_EQ(lines.size(), static_cast<int>(k) == refusing ? 2u : 3u);
      EXPECT_EQ(lines[1]["record"], "entry");
      EXPECT_EQ(lines[1]["result"], "programmed");
    }
  }
  // Kept nowhere is not written.
  FakeClock clock;
  RunRecorder nowhere(std::vector<RecordSink*>{}, TestOrigin(), package, ImageDigests(package), clock);
  Play(nowhere, clock, UpToCompletion(0));
  // With no sink at all, no record counts as written, so the gate refuses.
  EXPECT_FALSE(nowhere.MayComplete());
}

#endif

// The outcomes no run of the table reaches never read as programmed.
TEST(RunRecorder, AnEmptyPackageOrNoOutcomeIsNotProgrammed) {
  // An empty package maps to refused, and a run with no outcome maps to anything but programmed.
  EXPECT_EQ(ResultOf(RunEnd::EmptyPackage), Result::kRefused);
  EXPECT_NE(ResultOf(RunEnd::None), Result::kProgrammed);
}

}  // namespace
}  // namespace pkgflash::runlog
