#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "report/report_outputs.h"

namespace pkgflash::report {
namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Bar {
  std::string label;
  double value = 0;
  std::string text;  // shown after the bar
};

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A horizontal bar chart as inline SVG: one row per bar, scaled to `top`
// (the largest value when 0).
std::string BarChart(const std::string& title, const std::vector<Bar>& bars, double top = 0) {
  for (const Bar& bar : bars) top = std::max(top, bar.value);
  constexpr int kLabel = 260, kWidth = 420, kRow = 24;
  const int height = static_cast<int>(bars.size()) * kRow + 8;
  std::string svg = "<section><h2>" + Escaped(title) + "</h2>\n";
  if (bars.empty()) return svg + "<p>none</p></section>\n";
  svg += "<svg width=\"" + std::to_string(kLabel + kWidth + 200) +
         "\" height=\"" + std::to_string(height) + "\" role=\"img\">\n";
  int y = 4;
  for (const Bar& bar : bars) {
    const int length = top > 0 ? static_cast<int>(bar.value / top * kWidth + 0.5) : 0;
    svg += "<text x=\"" + std::to_string(kLabel - 6) + "\" y=\"" + std::to_string(y + 16) +
           "\" text-anchor=\"end\">" + Escaped(bar.label) + "</text>";
    svg += "<rect x=\"" + std::to_string(kLabel) + "\" y=\"" + std::to_string(y + 3) + "\" width=\"" +
           std::to_string(length) + "\" height=\"" + std::to_string(kRow - 6) + "\" fill=\"#3b7dd8\"/>";
    svg += "<text x=\"" + std::to_string(kLabel + length + 6) + "\" y=\"" + std::to_string(y + 16) + "\">" +
           Escaped(bar.text) + "</text>\n";
    y += kRow;
  }
  return svg + "</svg></section>\n";
}

double YieldPercent(std::int64_t programmed, std::int64_t products) {
  return products == 0 ? 0.0 : 100.0 * static_cast<double>(programmed) / static_cast<double>(products);
}

}  // namespace

std::string ReportHtml(const Figures& f) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>pkgflash report</title>\n"
      "<style>body{font-family:sans-serif;margin:2em}pre{background:#f4f4f4;padding:1em}"
      "svg text{font-size:13px;font-family:sans-serif}h2{font-size:1.1em;margin-top:1.5em}</style>\n"
      "</head><body>\n<h1>pkgflash report</h1>\n<pre id=\"summary\">";
  for (const std::string& line : SummaryLines(f)) page += Escaped(line) + "\n";
  page += "</pre>\n";

  std::vector<Bar> hours;
  for (const auto& [hour, h] : f.by_hour) {
    hours.push_back({UtcMinuteText(hour * 3600000), static_cast<double>(h.products),
                     std::to_string(h.products) + " products, yield " + Number(YieldPercent(h.programmed, h.products)) + " %"});
  }
  page += BarChart("Products and yield per hour (UTC)", hours);

  std::vector<Bar> results;
  for (const auto& [result, count] : f.by_result) {
    if (result == "programmed" || result == "cancelled") continue;
    results.push_back({result, static_cast<double>(count), std::to_string(count)});
  }
  page += BarChart("Failed products by result", results);

  std::vector<Bar> yields, resends;
  for (const auto& [port, p] : f.by_port) {
    yields.push_back({port, YieldPercent(p.programmed, p.products),
                      Number(YieldPercent(p.programmed, p.products)) + " % of " + std::to_string(p.products)});
    const double per_100 = p.blocks == 0 ? 0.0 : 100.0 * static_cast<double>(p.resends) / static_cast<double>(p.blocks);
    resends.push_back({port, per_100, Number(per_100) + " per 100 blocks"});
  }
  page += BarChart("Yield per port", yields, 100.0);
  page += BarChart("Resends per port", resends);

  std::vector<Bar> controllers;
  for (const auto& [key, by_result] : f.failures_by_entry) {
    std::int64_t total = 0;
    std::string text;
    for (const auto& [result, count] : by_result) {
      total += count;
      text += (text.empty() ? "" : ", ") + result + " " + std::to_string(count);
    }
    controllers.push_back({std::to_string(key.entry + 1) + " " + key.description + " " + key.target_id.substr(0, 8),
                           static_cast<double>(total), text});
  }
  page += BarChart("Failures per controller (entry, description, target id)", controllers);
  return page + "</body></html>\n";
}

}  // namespace pkgflash::report
