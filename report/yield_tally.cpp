#include "report/yield_tally.h"

#include <utility>

namespace pkgflash::report {
namespace {

constexpr std::int64_t kHour = 3600000;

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

YieldTally::PortState& YieldTally::StateOf(const std::string& host, const std::string& port) {
  // One key text, refilled: no allocation per record.
  key_.assign(host);
  key_ += '\n';
  key_ += port;
  const auto found = ports_.find(key_);
  return found != ports_.end() ? found->second : ports_[key_];
}

void YieldTally::AddEntry(const EntryRow& entry) {
  PortState& state = StateOf(entry.host, entry.port);
  // An entry begins a new product: the one before can no longer be replaced.
  Settle(state);
  // Entries of a product whose record never came (a crash) start over at 0.
  if (state.entry_count > 0 && entry.entry <= state.entries[state.entry_count - 1].entry) state.entry_count = 0;
  // The rows of earlier products are filled again: their texts keep their room.
  if (state.entry_count < state.entries.size()) {
    state.entries[state.entry_count] = entry;
  } else {
    state.entries.push_back(entry);
  }
  ++state.entry_count;
}

void YieldTally::AddProduct(const ProductRow& product) {
  PortState& state = StateOf(product.host, product.port);
  const bool replaces = state.has_pending && state.pending.result == "programmed" && product.result == "log-error" &&
                        state.pending.station_count == product.station_count &&
                        state.pending.package_sha256 == product.package_sha256;
  if (!replaces) {
    Settle(state);
    // The product takes the entries in progress; the port keeps the rows of
    // the product before for the next one's entries.
    state.entries.resize(state.entry_count);
    state.pending.entries.swap(state.entries);
    state.entry_count = 0;
  }
  // Its flush failed, when it replaces: the product is not recorded as
  // programmed after all, and its entries stay.
  std::vector<EntryRow> entries = std::move(state.pending.entries);
  state.pending = product;
  state.pending.entries = std::move(entries);
  state.has_pending = true;
}

void YieldTally::Settle(PortState& state) {
  if (!state.has_pending) return;
  if (filter_.Takes(state.pending)) Count(state.pending);
  state.has_pending = false;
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
  if (programmed) {
    const std::int64_t ms = product.duration_ms;
    if (ms >= 0 && ms < kShortDuration) {
      if (static_cast<std::size_t>(ms) >= short_durations_.size()) short_durations_.resize(static_cast<std::size_t>(ms) + 1);
      ++short_durations_[static_cast<std::size_t>(ms)];
    } else {
      ++long_durations_[ms];
    }
    ++durations_;
  }
  if (on_counted_) on_counted_(product);
}

// The k-th (from 1) of the durations in order: the first whose running
// count reaches k. Negative ones (never written by the tool) sort first.
std::int64_t YieldTally::NthDuration(std::int64_t k) const {
  std::int64_t seen = 0;
  const auto negative_end = long_durations_.lower_bound(0);
  for (auto it = long_durations_.begin(); it != negative_end; ++it) {
    if ((seen += it->second) >= k) return it->first;
  }
  for (std::size_t ms = 0; ms < short_durations_.size(); ++ms) {
    if ((seen += short_durations_[ms]) >= k) return static_cast<std::int64_t>(ms);
  }
  for (auto it = negative_end; it != long_durations_.end(); ++it) {
    if ((seen += it->second) >= k) return it->first;
  }
  return 0;  // k beyond the count: not asked for
}

Figures YieldTally::Finish() {
  for (auto& [key, state] : ports_) Settle(state);
  if (const std::int64_t n = durations_; n > 0) {
    figures_.duration_median = n % 2 == 1 ? static_cast<double>(NthDuration(n / 2 + 1))
                                          : (static_cast<double>(NthDuration(n / 2)) + static_cast<double>(NthDuration(n / 2 + 1))) / 2;
    // Nearest rank: the smallest duration that 95 % of products do not exceed.
    figures_.duration_p95 = NthDuration((n * 95 + 99) / 100);
    figures_.duration_max = NthDuration(n);
  }
  return std::move(figures_);
}

}  // namespace pkgflash::report
