// The report over hand-made run logs: what counts, what is skipped, what is
// refused, and the filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "report/log_reader.h"
#include "report/report_outputs.h"
#include "report/yield_tally.h"

namespace pkgflash::report {
namespace {

// kPackageB differs from kPackageA only in its first characters, so a package prefix of "3f0c"
// keeps A and drops B.
const std::string kPackageA = "3f0c9a5e1b7d2c4a6e8f0b1d3c5a7e9f1b3d5c7a9e1f3b5d7c9a1e3f5b7d9c1a";
const std::string kPackageB = "bb0c9a5e1b7d2c4a6e8f0b1d3c5a7e9f1b3d5c7a9e1f3b5d7c9a1e3f5b7d9c1a";

// One entry record as a JSON line ending in a newline; every field but time, port, index, result,
// blocks, resends and description is fixed, so all entries share one target_id and kPackageA.
std::string Entry(const std::string& time, const std::string& port, int index, const std::string& result,
                  int blocks = 10, int resends = 0, const std::string& description = "Main") {
  return R"({"record":"entry","time":")" + time + R"(","host":"rack","tool_version":"0.2.0","port":")" + port +
         R"(","device":{"path":"/dev/x","by_id":null},"package":"p.pkg","package_sha256":")" + kPackageA +
         R"(","entry":)" + std::to_string(index) +
         R"(,"target_id":"4d41494e000000000000000000000000","description":")" + description +
         R"(","size":10,"image_sha256":"00","revision":2,"blocks":)" + std::to_string(blocks) +
         R"(,"resends":)" + std::to_string(resends) +
         R"(,"checked":true,"last_block_unconfirmed":false,"nothing_sent":false,"result":")" + result +
         R"(","duration_ms":5})" + "\n";
}

// One product record; extra is pasted before the closing brace and so must begin with a comma, as
// ",\"station_count\":1" does.
std::string Product(const std::string& time, const std::string& port, const std::string& result, int duration_ms,
                    const std::string& package = kPackageA, const std::string& extra = "") {
  return R"({"record":"product","time":")" + time + R"(","host":"rack","tool_version":"0.2.0","port":")" + port +
         R"(","device":{"path":"/dev/x","by_id":null},"package":"p.pkg","package_sha256":")" + package +
         R"(","result":")" + result + R"(","entries_programmed":1,"duration_ms":)" + std::to_string(duration_ms) +
         extra + "}\n";
}

class YieldReport : public ::testing::Test {
 protected:
  // Each call writes a new file named by the process id and the count of files so far, so
  // files_.back() is always the log just read and warnings can be matched against its path.
  std::string Write(const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("report-test-" + std::to_string(getpid()) + "-" + std::to_string(files_.size()) + ".jsonl");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // ReadRunLog opens the file.
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path.string();
  }
  void TearDown() override {
    for (const auto& file : files_) std::filesystem::remove(file);
  }
  // The figures of `text`, or the failure's message in `error`.
  Figures Read(const std::string& text, ReportFilter filter = {}, std::string* error = nullptr) {
    // Every product row the tally counts lands in counted_, in order.
    YieldTally tally(filter, [this](const ProductRow& row) { counted_.push_back(row); });
    const Status status = ReadRunLog(Write(text), tally, [this](const std::string& w) { warnings_.push_back(w); });
    // With error given, a failed read becomes "context: message" for the case to inspect instead
    // of failing the test; either way Finish still returns the figures gathered so far.
    if (error) *error = status ? std::string() : status.error().context + ": " + status.error().message;
    else EXPECT_TRUE(status) << status.error().message;
    return tally.Finish();
  }

  std::vector<std::filesystem::path> files_;
  std::vector<std::string> warnings_;
  std::vector<ProductRow> counted_;
};

// A day on two ports: the figures number for number. Port A: two programmed
// (resends 3 in 200 blocks), one whose flush failed ("log-error" after
// "programmed"), one cancelled; port B in station mode: a time-out and a
// refusal of the second entry.
TEST_F(YieldReport, CountsProductRecordsAndLetsALaterRecordOfTheSameProductReplaceTheEarlier) {
  // Products: A's first, B's time-out, A's third replaced by its log-error record, B's refused
  // pair, A's fifth and A's cancelled one, six in all, with both programmed ones on A.
  const std::string log =
      Entry("2026-12-16T10:00:00.000Z", "A", 0, "programmed", 100, 1) + Product("2026-12-16T10:00:00.001Z", "A", "programmed", 1000) +
      Entry("2026-12-16T10:10:00.000Z", "B", 0, "timeout", 0) +
      Product("2026-12-16T10:10:00.001Z", "B", "timeout", 30000, kPackageA, R"(,"station_count":1)") +
      Entry("2026-12-16T10:30:00.000Z", "A", 0, "programmed", 100, 2) + Product("2026-12-16T10:30:00.001Z", "A", "programmed", 3000) +
      // Its flush failed: the same product, no entry between, so it is one product.
      Product("2026-12-16T10:30:00.002Z", "A", "log-error", 3000) +
      Entry("2026-12-16T11:00:00.000Z", "B", 0, "programmed", 50) + Entry("2026-12-16T11:00:01.000Z", "B", 1, "refused", 2, 0, "Panel") +
      Product("2026-12-16T11:00:01.001Z", "B", "refused", 2000, kPackageA, R"(,"station_count":2)") +
      Entry("2026-12-16T11:30:00.000Z", "A", 0, "programmed", 100, 0) + Product("2026-12-16T11:30:00.001Z", "A", "programmed", 2000) +
      Entry("2026-12-16T12:00:00.000Z", "A", 0, "cancelled", 5) + Product("2026-12-16T12:00:00.000Z", "A", "cancelled", 100);
  const Figures f = Read(log);
  EXPECT_EQ(f.products, 6);
  EXPECT_EQ(f.programmed, 2);
  // Failed are the time-out, the log-error and the refusal; cancelled counts apart, so 2 + 3 + 1 =
  // 6.
  EXPECT_EQ(f.failed, 3);
  EXPECT_EQ(f.cancelled, 1);
  EXPECT_EQ(f.by_result, (std::map<std::string, std::int64_t>{
                             {"cancelled", 1}, {"log-error", 1}, {"programmed", 2}, {"refused", 1}, {"timeout", 1}}));
  EXPECT_EQ(f.by_port.at("A").products, 4);
  EXPECT_EQ(f.by_port.at("A").programmed, 2);
  // 100 + 100 + 100 + 5 blocks over A's four products, and resends 1 + 2 + 0 = 3; the log-error
  // row keeps the 100 blocks of the entry before the record it replaced.
  EXPECT_EQ(f.by_port.at("A").blocks, 305);
  EXPECT_EQ(f.by_port.at("A").resends, 3);
  EXPECT_EQ(f.by_port.at("B").products, 2);
  EXPECT_EQ(f.by_port.at("B").programmed, 0);
  // 0 + 50 + 2 blocks on B.
  EXPECT_EQ(f.by_port.at("B").blocks, 52);
  // Only programmed products give durations, 1000 and 2000, so the median is their mean, 1500,
  // while p95 and max are 2000.
  EXPECT_DOUBLE_EQ(*f.duration_median, 1500.0);
  EXPECT_EQ(*f.duration_p95, 2000);
  EXPECT_EQ(*f.duration_max, 2000);
  // first is the earliest product record's time, not that of the entry record just before it.
  EXPECT_EQ(*f.first, "2026-12-16T10:00:00.001Z");
  EXPECT_EQ(*f.last, "2026-12-16T12:00:00.000Z");
  // Six products over the span from first to last, two hours less one millisecond.
  EXPECT_DOUBLE_EQ(*f.ProductsPerHour(), 6 * 3600000.0 / (2 * 3600000.0 - 1));
  // The products fall in three distinct hours.
  EXPECT_EQ(f.by_hour.size(), 3u);
  // Reasons come from failed entries, the time-out and the refusal; the log-error product's only
  // entry was programmed, so it adds none.
  EXPECT_EQ(f.failures_by_reason, (std::map<std::string, std::int64_t>{{"refused", 1}, {"timeout", 1}}));
  EXPECT_EQ((f.failures_by_entry.at(EntryKey{1, "4d41494e000000000000000000000000", "Panel"})),
            (std::map<std::string, std::int64_t>{{"refused", 1}}));
  // The replaced record is not a row; its replacement carries the entries.
  ASSERT_EQ(counted_.size(), 6u);
  const auto replaced = std::find_if(counted_.begin(), counted_.end(), [](const ProductRow& r) { return r.result == "log-error"; });
  ASSERT_NE(replaced, counted_.end());
  // The log-error row carries the one programmed entry written before the record it replaced.
  EXPECT_EQ(replaced->entries.size(), 1u);
  // The JSON has the keys a reader looks for.
  const std::string json = ReportJson(f);
  // 0.3333 is 2 programmed out of 6 products.
  for (const char* key : {"\"products\": 6", "\"programmed\": 2", "\"yield\": 0.3333", "\"by_result\"", "\"by_port\"",
                          "\"resends_per_100_blocks\"", "\"by_package\"", "\"package_sha256\"", "\"duration_ms\"",
                          "\"median\": 1500.0", "\"p95\": 2000", "\"first\": \"2026-12-16T10:00:00.001Z\"", "\"last\""}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
}

// A record of the same port after a product with an entry between is a new
// product, even when it says "log-error"; and another port's records
// between do not break a replacement.
TEST_F(YieldReport, OnlyTheRecordRightAfterOnItsPortReplaces) {
  // A's log-error follows A's product with only B's record between, so it replaces it; B's
  // log-error follows an entry on B, so it is a second B product: three products, none programmed
  // on A.
  const Figures f = Read(Product("2026-12-16T10:00:00.000Z", "A", "programmed", 10) +
                         Product("2026-12-16T10:00:00.000Z", "B", "programmed", 10) +
                         Product("2026-12-16T10:00:00.001Z", "A", "log-error", 10) +
                         Entry("2026-12-16T10:01:00.000Z", "B", 0, "programmed") +
                         Product("2026-12-16T10:01:00.001Z", "B", "log-error", 10));
  EXPECT_EQ(f.products, 3);
  EXPECT_EQ(f.by_port.at("A").programmed, 0);
  EXPECT_EQ(f.by_port.at("B").products, 2);
  EXPECT_EQ(f.by_port.at("B").programmed, 1);
}

TEST_F(YieldReport, SkipsATornLastLineWithAWarningNamingFileAndLine) {
  // The last line has no newline and breaks off inside the JSON, so it is skipped with a warning
  // instead of failing the read.
  const Figures f = Read(Product("2026-12-16T10:00:00.000Z", "A", "programmed", 10) + R"({"record":"product","ti)");
  EXPECT_EQ(f.products, 1);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find(files_.back().string() + ": line 2 "), std::string::npos) << warnings_[0];
}

// The run log leaves a record cut off by a crash as a line of its own and
// starts the next record on a new line: such a fragment may stand anywhere.
TEST_F(YieldReport, SkipsARecordCutOffInTheMiddleWithAWarning) {
  const std::string good = Product("2026-12-16T10:00:00.000Z", "A", "programmed", 10);
  // Two logs: a fragment between two good records, and a fragment at the end followed by its
  // newline.
  for (const std::string& log : {good + R"({"record":"pro)" + "\n" + good, good + R"({"record":"pro)" + "\n"}) {
    warnings_.clear();
    const Figures f = Read(log);
    // Only the first log is longer than two good records, and it holds two products; the second
    // holds one.
    EXPECT_EQ(f.products, log.size() > 2 * good.size() ? 2 : 1);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find(files_.back().string() + ": line 2 was cut off"), std::string::npos) << warnings_[0];
  }
}

TEST_F(YieldReport, RefusesAnyOtherLineThatIsNotARecordNamingFileAndLine) {
  const std::string good = Product("2026-12-16T10:00:00.000Z", "A", "programmed", 10);
  // None of these is a cut-off fragment, so each must fail the whole read with an error naming
  // file and line and leave no warning; the third case's last line has no newline but is whole
  // JSON, so it is judged rather than skipped.
  const struct {
    const char* what;
    std::string log;
    const char* expected;
  } cases[] = {
      {"a line in the middle that is no JSON", good + "programmed\n" + good,
       ": line 2 is not a valid run log record: it is not valid JSON"},
      {"a JSON object with a fault inside", good + R"({"record":"product",,"time":1})" + "\n" + good,
       ": line 2 is not a valid run log record: it is not valid JSON"},
      {"no time", good + R"({"record":"product","host":"h"})" + "\n", ": line 2 is not a valid run log record: its \"time\""},
      {"unknown record kind", R"({"record":"session"})" "\n" + good, ": line 1 is not a valid run log record: its \"record\""},
      {"a number where text belongs", good + good + R"({"record":"entry","time":"2026-12-16T10:00:00.000Z","host":1})",
       ": line 3 is not a valid run log record: its \"host\""},
      {"bad time", Product("2026-13-16T10:00:00.000Z", "A", "programmed", 10), ": line 1 is not a valid run log record: its \"time\""},
  };
  for (const auto& c : cases) {
    std::string error;
    Read(c.log, {}, &error);
    EXPECT_NE(error.find(files_.back().string() + c.expected), std::string::npos) << c.what << ": " << error;
    // warnings_ is not cleared between cases, so this holds across all earlier cases too.
    EXPECT_TRUE(warnings_.empty()) << c.what;
  }
}

// A null since or until leaves that bound unset; ParseUtcTime takes a date alone or a date with
// hours and minutes.
ReportFilter Filter(const char* since, const char* until, std::string port = {}, std::string prefix = {}) {
  ReportFilter filter;
  if (since) filter.since = ParseUtcTime(since);
  if (until) filter.until = ParseUtcTime(until);
  filter.port = std::move(port);
  filter.package_prefix = std::move(prefix);
  return filter;
}

TEST_F(YieldReport, FiltersNarrowTheProductsAndTheirEntries) {
  // Four products: a time-out one millisecond before midnight, a programmed one at that midnight,
  // B's refusal under the other package with no entries, and a programmed one a day later; only
  // A's first two follow an entry.
  const std::string log = Entry("2026-12-15T23:59:59.999Z", "A", 0, "timeout") +
                          Product("2026-12-15T23:59:59.999Z", "A", "timeout", 10) +
                          Entry("2026-12-16T00:00:00.000Z", "A", 0, "programmed") +
                          Product("2026-12-16T00:00:00.000Z", "A", "programmed", 10) +
                          Product("2026-12-16T12:00:00.000Z", "B", "refused", 10, kPackageB) +
                          Product("2026-12-17T00:00:00.000Z", "A", "programmed", 10);
  // since is inclusive and until exclusive: since that midnight keeps the last three and drops the
  // time-out with its failed entry; until it keeps only the time-out; port B keeps the entry-less
  // refusal; the prefix drops B's package; the day on port A keeps only the midnight product, the
  // next one lying on the excluded bound.
  const struct {
    const char* what;
    ReportFilter filter;
    std::int64_t products, programmed, failed_entries;
  } cases[] = {
      {"none", Filter(nullptr, nullptr), 4, 2, 1},
      {"since, inclusive", Filter("2026-12-16", nullptr), 3, 2, 0},
      {"until, exclusive", Filter(nullptr, "2026-12-16T00:00"), 1, 0, 1},
      {"port", Filter(nullptr, nullptr, "B"), 1, 0, 0},
      {"package prefix", Filter(nullptr, nullptr, "", "3f0c"), 3, 2, 1},
      {"period and port", Filter("2026-12-16", "2026-12-17", "A"), 1, 1, 0},
  };
  for (const auto& c : cases) {
    const Figures f = Read(log, c.filter);
    EXPECT_EQ(f.products, c.products) << c.what;
    EXPECT_EQ(f.programmed, c.programmed) << c.what;
    std::int64_t failed_entries = 0;
    // Failed entries are the sum over all reasons.
    for (const auto& [reason, count] : f.failures_by_reason) failed_entries += count;
    EXPECT_EQ(failed_entries, c.failed_entries) << c.what;
  }
}

// A log of some megabytes is read a part at a time: records that straddle
// the end of a read, and a line longer than a whole read, count as any other.
TEST_F(YieldReport, RecordsAcrossReadsAndALineLongerThanARead) {
  std::string log;
  for (int i = 0; i < 3000; ++i) {
    log += Entry("2026-12-16T10:00:00.000Z", "A", 0, "programmed") + Product("2026-12-16T10:00:00.001Z", "A", "programmed", 5);
  }
  // A description of 3 MiB (3 << 20 characters), longer than one read.
  const std::string long_description(3 << 20, 'x');
  log += Entry("2026-12-16T11:00:00.000Z", "A", 0, "timeout", 0, 0, long_description) +
         Product("2026-12-16T11:00:00.001Z", "A", "timeout", 5);
  for (int i = 0; i < 3000; ++i) {
    log += Entry("2026-12-16T12:00:00.000Z", "B", 0, "programmed") + Product("2026-12-16T12:00:00.001Z", "B", "programmed", 7);
  }
  const Figures f = Read(log);
  // 3000 + 1 + 3000 products, all but the time-out programmed.
  EXPECT_EQ(f.products, 6001);
  EXPECT_EQ(f.programmed, 6000);
  // 3000 entries of the default 10 blocks; the time-out entry adds 0.
  EXPECT_EQ(f.by_port.at("A").blocks, 30000);
  EXPECT_EQ(f.by_port.at("B").products, 3000);
  ASSERT_EQ(f.failures_by_entry.size(), 1u);
  // The long description arrives whole, not cut at a read boundary.
  EXPECT_EQ(f.failures_by_entry.begin()->first.description.size(), long_description.size());
  EXPECT_TRUE(warnings_.empty());
}

// Durations are counted per value, not kept one by one: the median, the
// 95th percentile (nearest rank) and the maximum over repeated values and
// over durations of minutes and hours.
TEST_F(YieldReport, DurationFiguresFromRepeatedShortAndLongDurations) {
  const struct {
    std::vector<int> durations;
    double median;
    std::int64_t p95, max;
  } cases[] = {
      {{7, 5, 5, 5}, 5.0, 7, 7},
      {{3, 1, 2}, 2.0, 3, 3},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 10.5, 19, 20},
      {{4000, 4000, 300000, 7200000}, 152000.0, 7200000, 7200000},
      {{262143, 262144, 262145}, 262144.0, 262145, 262145},
  };
  // Worked: {7,5,5,5} sorts to 5,5,5,7, median (5+5)/2 = 5, p95 rank ceil(0.95 × 4) = 4 giving 7;
  // 1 to 20 gives median (10+11)/2 = 10.5 and rank 19; {4000,4000,300000,7200000} gives median
  // (4000+300000)/2 = 152000.
  for (const auto& c : cases) {
    std::string log;
    // Same port and no entries between, yet none says log-error, so each record counts as its own
    // product.
    for (const int ms : c.durations) log += Product("2026-12-16T10:00:00.000Z", "A", "programmed", ms);
    // Not programmed: not among the durations.
    log += Product("2026-12-16T10:00:00.000Z", "A", "timeout", 1);
    const Figures f = Read(log);
    EXPECT_DOUBLE_EQ(*f.duration_median, c.median) << c.durations.size() << " durations from " << c.durations[0];
    EXPECT_EQ(*f.duration_p95, c.p95) << c.durations.size() << " durations from " << c.durations[0];
    EXPECT_EQ(*f.duration_max, c.max) << c.durations.size() << " durations from " << c.durations[0];
  }
}

TEST(ReportTime, TakesDatesAndTimesInUtcOnly) {
  // Results are milliseconds since the Unix epoch: the epoch's date gives 0, and 23.123 s add
  // 23123 ms to the minute.
  EXPECT_EQ(ParseUtcTime("1970-01-01"), 0);
  EXPECT_EQ(ParseUtcTime("2026-12-16T17:23:23.123Z"), ParseUtcTime("2026-12-16T17:23") .value() + 23123);
  // The leap day is accepted and lies 86400000 ms, one day, before the next day's midnight; a time
  // without Z is taken as UTC too.
  EXPECT_EQ(ParseUtcTime("2024-02-29T00:00:00"), ParseUtcTime("2024-03-01").value() - 86400000);
  // Refused: empty text, an hour without minutes, a day the month lacks, a space for T, an offset,
  // day-first order and hour 24.
  for (const char* bad : {"", "2026-12-16T17", "2026-02-30", "2026-12-16 17:23", "2026-12-16T17:23+01:00", "16.12.2026",
                          "2026-12-16T24:00"}) {
    EXPECT_FALSE(ParseUtcTime(bad).has_value()) << bad;
  }
  // Truncated to the minute, not rounded: 59.999 s stays in minute 23.
  EXPECT_EQ(UtcMinuteText(*ParseUtcTime("2026-12-16T17:23:59.999")), "2026-12-16T17:23Z");
}

TEST(ReportCsv, QuotesCommasQuotesAndLineBreaksAndKeepsCyrillic) {
  // Text without comma, quote or line break, Cyrillic included, is left as it is.
  EXPECT_EQ(CsvField("Основной"), "Основной");
  // A comma forces quotes, and each inner quote is doubled.
  EXPECT_EQ(CsvField("Основной, \"блок\" 2"), "\"Основной, \"\"блок\"\" 2\"");
  EXPECT_EQ(CsvField("a\nb"), "\"a\nb\"");
  ProductRow row;
  row.time = "2026-12-16T10:00:00.000Z";
  row.port = "COM3";
  row.result = "refused";
  EntryRow entry;
  entry.description = "Панель, \"лев\"";
  entry.result = "refused";
  row.entries.push_back(entry);
  const std::string line = CsvRow(row);
  // Unset fields stay empty and counts print 0; the entries go in one quoted field as index,
  // description and result, and the row ends with CRLF.
  EXPECT_EQ(line, "2026-12-16T10:00:00.000Z,,,COM3,,,,,refused,0,0,,\"0 Панель, \"\"лев\"\": refused\"\r\n");
  // One comma of the row is inside the quoted field.
  const std::string header = CsvHeader();
  // The header has as many commas as the row has separating commas.
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), std::count(line.begin(), line.end(), ',') - 1);
}

}  // namespace
}  // namespace pkgflash::report
