/*
 * Turns the report figures into one indented JSON text: the totals, the per-port, per-package and
 * per-hour arrays, the failures per entry and per reason, the duration statistics and the first
 * and last record times. Keys come out in the order they are inserted, because ordered_json keeps
 * that order. Every optional figure is written as null rather than left out, so each key is always
 * present.
 */
#include <nlohmann/json.hpp>

#include "report/report_outputs.h"

namespace pkgflash::report {
namespace {

using Json = nlohmann::ordered_json;

double PerHundred(std::int64_t part, std::int64_t whole) {
  // Resends per 100 blocks: 3 resends over 600 blocks gives 0.5, and a zero whole gives 0 instead
  // of dividing by zero.
  return whole == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(whole);
}

double Ratio(std::int64_t part, std::int64_t whole) {
  // Yield as a fraction, not a percentage: 45 of 50 gives 0.9, and no products gives 0.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

template <typename T>
Json OrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string ReportJson(const Figures& f) {
  Json by_port = Json::array();
  for (const auto& [port, figures] : f.by_port) {
    by_port.push_back({{"port", port},
                       {"products", figures.products},
                       {"programmed", figures.programmed},
                       {"yield", Ratio(figures.programmed, figures.products)},
                       {"blocks", figures.blocks},
                       {"resends", figures.resends},
                       {"resends_per_100_blocks", PerHundred(figures.resends, figures.blocks)}});
  }
  Json by_package = Json::array();
  for (const auto& [sha, figures] : f.by_package) {
    by_package.push_back({{"package_sha256", sha},
                          {"package", figures.package},
                          {"products", figures.products},
                          {"programmed", figures.programmed},
                          {"yield", Ratio(figures.programmed, figures.products)}});
  }
  Json by_hour = Json::array();
  for (const auto& [hour, figures] : f.by_hour) {
    // Hour keys count whole hours since 1970, so multiplying by 3600000 gives the millisecond
    // start of that hour: hour 5 becomes 18000000.
    by_hour.push_back({{"hour", UtcMinuteText(hour * 3600000)},
                       {"products", figures.products},
                       {"programmed", figures.programmed},
                       {"yield", Ratio(figures.programmed, figures.products)}});
  }
  Json by_entry = Json::array();
  for (const auto& [key, results] : f.failures_by_entry) {
    std::int64_t total = 0;
    // The entry's failure total is the sum over all its results, and it is written next to the
    // per-result counts.
    for (const auto& [result, count] : results) total += count;
    by_entry.push_back({{"entry", key.entry},
                        {"target_id", key.target_id},
                        {"description", key.description},
                        {"failures", total},
                        {"by_result", results}});
  }
  // Dumped with two-space indentation, with non-ASCII text left as UTF-8 instead of escaped.
  const Json out = {
      {"products", f.products},
      {"programmed", f.programmed},
      {"failed", f.failed},
      {"cancelled", f.cancelled},
      {"yield", f.Yield()},
      {"by_result", f.by_result},
      {"by_port", std::move(by_port)},
      {"by_package", std::move(by_package)},
      {"by_hour", std::move(by_hour)},
      {"duration_ms", {{"median", OrNull(f.duration_median)}, {"p95", OrNull(f.duration_p95)}, {"max", OrNull(f.duration_max)}}},
      {"products_per_hour", OrNull(f.ProductsPerHour())},
      {"failures_by_entry", std::move(by_entry)},
      {"failures_by_reason", f.failures_by_reason},
      {"first", OrNull(f.first)},
      {"last", OrNull(f.last)},
  };
  // Text that is not UTF-8 becomes U+FFFD, as in the log itself.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace pkgflash::report
