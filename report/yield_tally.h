#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report/log_time.h"

namespace pkgflash::report {

// What the report takes from an "entry" record.
struct EntryRow {
  std::string time;
  std::string host;
  std::string port;
  std::int64_t entry = 0;
  std::string target_id;
  std::string description;
  std::int64_t blocks = 0;
  std::int64_t resends = 0;
  std::string result;
};

// What the report takes from a "product" record, with the entry records that
// came before it on the same port.
struct ProductRow {
  std::string time;
  UtcMillis millis = 0;
  std::string host;
  std::string tool_version;
  std::string port;
  std::string device_path;
  std::optional<std::string> device_by_id;
  std::string package;
  std::string package_sha256;
  std::string result;
  std::int64_t entries_programmed = 0;
  std::int64_t duration_ms = 0;
  std::optional<std::int64_t> station_count;
  std::vector<EntryRow> entries;
};

// Which products count.
struct ReportFilter {
  std::optional<UtcMillis> since;  // time >= since
  std::optional<UtcMillis> until;  // time < until
  std::string port;                // empty: every port
  std::string package_prefix;      // of package_sha256, lowercase; empty: every package
  bool Takes(const ProductRow& product) const;
};

struct PortFigures {
  std::int64_t products = 0;
  std::int64_t programmed = 0;
  std::int64_t blocks = 0;
  std::int64_t resends = 0;
};

struct PackageFigures {
  std::string package;  // the path of the first product record seen
  std::int64_t products = 0;
  std::int64_t programmed = 0;
};

struct HourFigures {
  std::int64_t products = 0;
  std::int64_t programmed = 0;
};

// An entry of a package as the records name it.
struct EntryKey {
  std::int64_t entry = 0;
  std::string target_id;
  std::string description;
  auto operator<=>(const EntryKey&) const = default;
};

struct Figures {
  std::int64_t products = 0;
  std::int64_t programmed = 0;
  std::int64_t cancelled = 0;
  // Neither programmed nor cancelled.
  std::int64_t failed = 0;
  std::map<std::string, std::int64_t> by_result;
  std::map<std::string, PortFigures> by_port;
  std::map<std::string, PackageFigures> by_package;
  std::map<std::int64_t, HourFigures> by_hour;  // hours since 1970
  // Entries that ended neither programmed nor cancelled, per entry and result.
  std::map<EntryKey, std::map<std::string, std::int64_t>> failures_by_entry;
  // The same, per result: the records carry no other reason.
  std::map<std::string, std::int64_t> failures_by_reason;
  std::optional<std::string> first, last;
  UtcMillis first_millis = 0, last_millis = 0;
  // Over programmed products; medians of an even count are the mean of the two middle ones.
  std::optional<double> duration_median;
  std::optional<std::int64_t> duration_p95, duration_max;

  double Yield() const { return products == 0 ? 0.0 : static_cast<double>(programmed) / static_cast<double>(products); }
  // Products per hour between the first and the last product record; none
  // when they are the same moment.
  std::optional<double> ProductsPerHour() const;
};

// Counts product records as docs/run-log.md says: a product record counts,
// the entry records before it on its port explain it, and a "log-error"
// record that follows a "programmed" one of the same product (same host,
// port and station count, no entry between) replaces it. Memory does not
// grow with the count of products: it holds one pending product per host
// and port, the counters, and for durations a count per millisecond value.
class YieldTally {
 public:
  explicit YieldTally(ReportFilter filter, std::function<void(const ProductRow&)> on_counted = {});
  void AddEntry(const EntryRow& entry);
  // The product's `entries` are those of its entry records, not its own.
  void AddProduct(const ProductRow& product);
  // Counts what is still pending and works out the durations.
  Figures Finish();

 private:
  struct PortState {
    // The first `entry_count` are of the product in progress.
    std::vector<EntryRow> entries;
    std::size_t entry_count = 0;
    ProductRow pending;  // may still be replaced, when has_pending
    bool has_pending = false;
  };
  PortState& StateOf(const std::string& host, const std::string& port);
  void Count(const ProductRow& product);
  void Settle(PortState& state);

  ReportFilter filter_;
  std::function<void(const ProductRow&)> on_counted_;
  std::map<std::string, PortState> ports_;  // by host and port
  std::string key_;
  // Programmed products per duration: a count per millisecond value below
  // kShortDuration (a flat table, as most products take some seconds), the
  // rest by value.
  static constexpr std::int64_t kShortDuration = std::int64_t{1} << 18;
  std::vector<std::int64_t> short_durations_;
  std::map<std::int64_t, std::int64_t> long_durations_;
  std::int64_t durations_ = 0;
  std::int64_t NthDuration(std::int64_t k) const;
  Figures figures_;
};

}  // namespace pkgflash::report
