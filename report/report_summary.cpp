/*
 * Renders the figures as lines a person can read: the period, totals, yield, rate and durations
 * come first, then sections for results, ports, packages, per-entry failures and reasons. A
 * section is left out when its map is empty. Missing values print as a dash, and numbers are
 * formatted with snprintf through small helpers.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "report/report_outputs.h"

namespace pkgflash::report {
namespace {

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Percent(std::int64_t part, std::int64_t whole) {
  // A zero whole prints a dash; otherwise one decimal and a percent sign follow, since %% is a
  // literal one: 45 of 50 gives "90.0 %".
  return whole == 0 ? std::string("-") : Format("%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::string Count(std::int64_t value) { return std::to_string(value); }

}  // namespace

std::vector<std::string> SummaryLines(const Figures& f) {
  std::vector<std::string> lines;
  // Count sets first and last together, so a present first means last can be dereferenced too.
  lines.push_back("Period: " + (f.first ? *f.first + " to " + *f.last : std::string("no product records")));
  lines.push_back("Products: " + Count(f.products));
  lines.push_back("Programmed: " + Count(f.programmed));
  lines.push_back("Failed: " + Count(f.failed));
  lines.push_back("Cancelled: " + Count(f.cancelled) + " (counted neither as programmed nor as failed)");
  lines.push_back("Yield: " + Percent(f.programmed, f.products) + " (programmed / products)");
  const auto rate = f.ProductsPerHour();
  lines.push_back("Products per hour: " + (rate ? Format("%.1f", *rate) : std::string("-")));
  // Finish sets the median, the 95th percentile and the maximum together, so checking the maximum
  // alone covers all three.
  if (f.duration_max) {
    lines.push_back("Duration of programmed products: median " + Format("%.0f", *f.duration_median) + " ms, 95th percentile " +
                    Count(*f.duration_p95) + " ms, maximum " + Count(*f.duration_max) + " ms");
  } else {
    lines.push_back("Duration of programmed products: -");
  }
  if (!f.by_result.empty()) {
    lines.push_back("By result:");
    for (const auto& [result, count] : f.by_result) lines.push_back("  " + result + ": " + Count(count));
  }
  if (!f.by_port.empty()) {
    lines.push_back("By port (products, programmed, yield, resends per 100 blocks):");
    for (const auto& [port, p] : f.by_port) {
      // Resends per 100 blocks to two decimals, or a dash when the port moved no blocks: 7 resends
      // over 1400 blocks gives "0.50".
      lines.push_back("  " + port + ": " + Count(p.products) + ", " + Count(p.programmed) + ", " +
                      Percent(p.programmed, p.products) + ", " +
                      (p.blocks == 0 ? std::string("-")
                                     : Format("%.2f", 100.0 * static_cast<double>(p.resends) / static_cast<double>(p.blocks))));
    }
  }
  if (!f.by_package.empty()) {
    lines.push_back("By package (products, programmed, yield):");
    for (const auto& [sha, p] : f.by_package) {
      // Only the first 16 characters of the digest are shown, beside the package path.
      lines.push_back("  " + sha.substr(0, 16) + " " + p.package + ": " + Count(p.products) + ", " +
                      Count(p.programmed) + ", " + Percent(p.programmed, p.products));
    }
  }
  if (!f.failures_by_entry.empty()) {
    lines.push_back("Failures per entry:");
    for (const auto& [key, results] : f.failures_by_entry) {
      std::string text;
      // Joins this entry's result counts as "result count" pairs separated by commas.
      for (const auto& [result, count] : results) text += (text.empty() ? "" : ", ") + result + " " + Count(count);
      // Entry indices start at 0 in the records, so one is added for display: index 0 prints as
      // "entry 1".
      lines.push_back("  entry " + Count(key.entry + 1) + " \"" + key.description + "\" (target id " + key.target_id +
                      "): " + text);
    }
  }
  if (!f.failures_by_reason.empty()) {
    lines.push_back("Failed entries by reason:");
    for (const auto& [reason, count] : f.failures_by_reason) lines.push_back("  " + reason + ": " + Count(count));
  }
  return lines;
}

}  // namespace pkgflash::report
