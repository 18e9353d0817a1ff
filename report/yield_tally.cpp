#include "report/yield_tally.h"

#include <utility>

namespace pkgflash::report {
namespace {

constexpr std::int64_t kHour = 3600000;

std::string PortKey(const std::string& host, const std::string& port) { return host + '\n' + port; }

bool Failed(const std::string& result) { return result != "programmed" && result != "cancelled"; }

}  // namespace

bool ReportFilter::Takes(const ProductRow& product) const {
  if (since && product.millis < *since) return false;
  if (until && product.millis >= *until) return false;
  if (!port.empty() && product.port != port) return false;
  return product.package_sha256.starts_with(package_prefix);
}

std::optional<double> Figures::ProductsPerHour() const {
  if (products == 0 || last_millis <= first_millis) return std::nullopt;
  return static_cast<double>(products) * kHour / static_cast<double>(last_millis - first_millis);
}

YieldTally::YieldTally(ReportFilter filter, std::function<void(const ProductRow&)> on_counted)
    : filter_(std::move(filter)), on_counted_(std::move(on_counted)) {}

void YieldTally::AddEntry(EntryRow entry) {
  PortState& state = ports_[PortKey(entry.host, entry.port)];
  // An entry begins a new product: the one before can no longer be replaced.
  Settle(state);
  // Entries of a product whose record never came (a crash) start over at 0.
  if (!state.entries.empty() && entry.entry <= state.entries.back().entry) state.entries.clear();
  state.entries.push_back(std::move(entry));
}

void YieldTally::AddProduct(ProductRow product) {
  PortState& state = ports_[PortKey(product.host, product.port)];
  if (state.pending && state.pending->result == "programmed" && product.result == "log-error" &&
      state.pending->station_count == product.station_count &&
      state.pending->package_sha256 == product.package_sha256) {
    // Its flush failed: the product is not recorded as programmed after all.
    product.entries = std::move(state.pending->entries);
    state.pending = std::move(product);
    return;
  }
  Settle(state);
  product.entries = std::move(state.entries);
  state.entries.clear();
  state.pending = std::move(product);
}

void YieldTally::Settle(PortState& state) {
  if (!state.pending) return;
  if (filter_.Takes(*state.pending)) Count(*state.pending);
  state.pending.reset();
}

void YieldTally::Count(const ProductRow& product) {
  Figures& f = figures_;
  ++f.products;
  const bool programmed = product.result == "programmed";
  f.programmed += programmed ? 1 : 0;
  f.cancelled += product.result == "cancelled" ? 1 : 0;
  f.failed += Failed(product.result) ? 1 : 0;
  ++f.by_result[product.result];
  PortFigures& port = f.by_port[product.port];
  ++port.products;
  port.programmed += programmed ? 1 : 0;
  PackageFigures& package = f.by_package[product.package_sha256];
  if (package.products == 0) package.package = product.package;
  ++package.products;
  package.programmed += programmed ? 1 : 0;
  const std::int64_t hour = product.millis >= 0 ? product.millis / kHour : (product.millis - kHour + 1) / kHour;
  ++f.by_hour[hour].products;
  f.by_hour[hour].programmed += programmed ? 1 : 0;
  for (const EntryRow& entry : product.entries) {
    port.blocks += entry.blocks;
    port.resends += entry.resends;
    if (!Failed(entry.result)) continue;
    ++f.failures_by_entry[EntryKey{entry.entry, entry.target_id, entry.description}][entry.result];
    ++f.failures_by_reason[entry.result];
  }
  if (!f.first || product.millis < f.first_millis) {
    f.first = product.time;
    f.first_millis = product.millis;
  }
  if (!f.last || product.millis >= f.last_millis) {
    f.last = product.time;
    f.last_millis = product.millis;
  }
  if (programmed) ++durations_[product.duration_ms];
  if (on_counted_) on_counted_(product);
}

Figures YieldTally::Finish() {
  for (auto& [key, state] : ports_) Settle(state);
  std::int64_t n = 0;
  for (const auto& [duration, count] : durations_) n += count;
  if (n > 0) {
    // The durations in order are the keys, each repeated by its count; the
    // k-th (from 1) is the first whose running count reaches k.
    const auto nth = [this](std::int64_t k) {
      std::int64_t seen = 0;
      for (const auto& [duration, count] : durations_) {
        seen += count;
        if (seen >= k) return duration;
      }
      return durations_.rbegin()->first;
    };
    figures_.duration_median = n % 2 == 1 ? static_cast<double>(nth(n / 2 + 1))
                                          : (static_cast<double>(nth(n / 2)) + static_cast<double>(nth(n / 2 + 1))) / 2;
    // Nearest rank: the smallest duration that 95 % of products do not exceed.
    figures_.duration_p95 = nth((n * 95 + 99) / 100);
    figures_.duration_max = durations_.rbegin()->first;
  }
  return std::move(figures_);
}

}  // namespace pkgflash::report
