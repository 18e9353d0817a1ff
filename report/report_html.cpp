/*
 * Builds the production report as one HTML page with inline SVG charts: headline cards, products
 * and yield per hour, failed products by result, yield and resends per port, failures per
 * controller, then every summary line. Each section is a string built by its own function, and
 * ReportHtml appends them in that order; nothing is read or written here. Texts taken from the
 * figures go through Escaped before they enter the page.
 */
#include <algorithm>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

#include "report/report_outputs.h"

namespace pkgflash::report {
namespace {

// Covers element text and double-quoted attribute values, the only attribute quoting this file
// writes; single quotes pass unchanged.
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

constexpr const char* kBlue = "#3b7dd8";
constexpr const char* kRed = "#d0453b";

struct Bar {
  std::string label;
  double value = 0;
  std::string text;  // shown after the bar
  const char* colour = kBlue;
};

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A horizontal bar chart as inline SVG: one row per bar, scaled to `top`
// (the largest value when 0).
std::string BarChart(const std::string& title, const std::vector<Bar>& bars, double top = 0, const std::string& note = {}) {
  // top only grows: a caller's fixed scale such as 100 stays unless a bar exceeds it, and 0
  // becomes the largest value.
  for (const Bar& bar : bars) top = std::max(top, bar.value);
  constexpr int kLabel = 260, kWidth = 420, kRow = 24;
  const int height = static_cast<int>(bars.size()) * kRow + 8;
  std::string svg = "<section><h2>" + Escaped(title) + "</h2>\n";
  if (!note.empty()) svg += "<p class=\"note\">" + Escaped(note) + "</p>\n";
  // An empty list keeps its title and note but draws no SVG.
  if (bars.empty()) return svg + "<p>none</p></section>\n";
  svg += "<svg width=\"" + std::to_string(kLabel + kWidth + 200) +
         "\" height=\"" + std::to_string(height) + "\" role=\"img\">\n";
  int y = 4;
  for (const Bar& bar : bars) {
    // Rounds to the nearest pixel: value 37 on a top of 100 gives 37 / 100 * 420 + 0.5 = 155.9, so
    // 155. A top of 0, when every value is 0, draws zero-length bars instead of dividing by zero.
    const int length = top > 0 ? static_cast<int>(bar.value / top * kWidth + 0.5) : 0;
    svg += "<text x=\"" + std::to_string(kLabel - 6) + "\" y=\"" + std::to_string(y + 16) +
           "\" text-anchor=\"end\">" + Escaped(bar.label) + "</text>";
    svg += "<rect x=\"" + std::to_string(kLabel) + "\" y=\"" + std::to_string(y + 3) + "\" width=\"" +
           std::to_string(length) + "\" height=\"" + std::to_string(kRow - 6) + "\" fill=\"" + bar.colour + "\"/>";
    svg += "<text x=\"" + std::to_string(kLabel + length + 6) + "\" y=\"" + std::to_string(y + 16) + "\">" +
           Escaped(bar.text) + "</text>\n";
    y += kRow;
  }
  return svg + "</svg></section>\n";
}

// "2026-12-16 06:00" of an hour since 1970.
std::string HourText(std::int64_t hour) {
  // UtcMinuteText gives fixed-width text whose index 10 is the T and whose last character is the
  // Z.
  std::string text = UtcMinuteText(hour * 3600000);  // 2026-12-16T06:00Z
  text[10] = ' ';
  text.pop_back();
  return text;
}

// Products per hour as columns, their yield as a line over them (0 to 100 %
// on the right); every column's figures in its tooltip. One column an hour
// of the period, so the page grows with the time span, not with the count.
std::string HourChart(const std::map<std::int64_t, HourFigures>& hours) {
  std::string svg = "<section><h2>Products and yield per hour (UTC)</h2>\n";
  if (hours.empty()) return svg + "<p>none</p></section>\n";
  const std::int64_t first = hours.begin()->first, last = hours.rbegin()->first;
  // Hours between the first and the last that have no products still get a column slot, left
  // empty.
  const auto count = static_cast<int>(last - first + 1);
  std::int64_t most = 1;
  for (const auto& [hour, h] : hours) most = std::max(most, h.products);
  // The scale's top: the next of 1, 2, 4, 5 or 10 times a power of ten, in quarters.
  std::int64_t top = 4;
  // Tries 4, 8, 20 and 40 times each power of ten until one reaches the busiest hour, so the top
  // is always four equal steps of 1, 2, 5 or 10 times a power of ten: a busiest hour of 13 gives
  // 20 (steps of 5), one of 50 gives 80 (steps of 20).
  for (std::int64_t power = 1; top < most; power *= 10) {
    for (const std::int64_t m : {4, 8, 20, 40}) {
      top = m * power;
      if (top >= most) break;
    }
  }
  constexpr int kLeft = 56, kPlot = 760, kHeight = 220, kTop = 12;
  const double step = static_cast<double>(kPlot) / count;
  const double width = std::max(1.0, step * 0.8);
  // Fraction 0 is the bottom of the plot and 1 its top, since SVG y grows downwards.
  const auto y_of = [&](double fraction) { return kTop + kHeight * (1.0 - fraction); };
  svg += "<p class=\"note\">Columns: products per hour (left scale); line: yield (right scale).</p>\n";
  svg += "<svg width=\"" + std::to_string(kLeft + kPlot + 60) + "\" height=\"" + std::to_string(kTop + kHeight + 40) +
         "\" role=\"img\">\n";
  // Scales: products on the left, yield on the right.
  for (int i = 0; i <= 4; ++i) {
    const double y = y_of(i / 4.0);
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + std::to_string(kLeft + kPlot) + "\" y1=\"" + Number(y) +
           "\" y2=\"" + Number(y) + "\" stroke=\"#ddd\"/>";
    // top is a multiple of 4, so top * i / 4 is exact.
    svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + Number(y + 4) + "\" text-anchor=\"end\">" +
           std::to_string(top * i / 4) + "</text>";
    svg += "<text x=\"" + std::to_string(kLeft + kPlot + 6) + "\" y=\"" + Number(y + 4) + "\">" + std::to_string(25 * i) +
           " %</text>\n";
  }
  std::string line;
  // At most ten hour labels: 48 hours give (48 + 9) / 10 = 5, a label every fifth hour. Spans over
  // a day show month and day as well as the time.
  const int label_every = std::max(1, (count + 9) / 10);
  for (int i = 0; i < count; ++i) {
    const double x = kLeft + step * i + (step - width) / 2;
    const auto found = hours.find(first + i);
    if (i % label_every == 0) {
      svg += "<text x=\"" + Number(kLeft + step * i) + "\" y=\"" + std::to_string(kTop + kHeight + 18) + "\">" +
             HourText(first + i).substr(count > 24 ? 5 : 11) + "</text>";
    }
    // An hour without figures adds neither a column nor a point, so the yield line runs straight
    // across the gap.
    if (found == hours.end()) continue;
    const HourFigures& h = found->second;
    const double fraction = static_cast<double>(h.products) / static_cast<double>(top);
    // Yield is the share of the hour's products that were programmed, on the same 0 to 1 scale as
    // the column height.
    const double yield = h.products == 0 ? 0.0 : static_cast<double>(h.programmed) / static_cast<double>(h.products);
    svg += "<rect x=\"" + Number(x) + "\" y=\"" + Number(y_of(fraction)) + "\" width=\"" + Number(width) +
           "\" height=\"" + Number(kHeight * fraction) + "\" fill=\"" + kBlue + "\"><title>" + HourText(first + i) + ": " +
           std::to_string(h.products) + " products, yield " + Number(100 * yield) + " %</title></rect>";
    line += (line.empty() ? "" : " ") + Number(x + width / 2) + "," + Number(y_of(yield));
  }
  svg += "\n<polyline points=\"" + line + "\" fill=\"none\" stroke=\"#1a9641\" stroke-width=\"2\"/>\n";
  return svg + "</svg></section>\n";
}

// The figures a manager looks for first, large.
std::string Headline(const Figures& f) {
  const auto card = [](const std::string& label, const std::string& value, const char* style = "") {
    return std::string("<div class=\"card") + style + "\"><div class=\"value\">" + Escaped(value) +
           "</div><div class=\"label\">" + Escaped(label) + "</div></div>";
  };
  const double yield = f.products == 0 ? 0.0 : 100.0 * f.Yield();
  // The card's colour class: at least 95 % is good, at least 85 % fair, anything lower poor; there
  // is no class when there are no products.
  const char* yield_style = f.products == 0 ? "" : yield >= 95 ? " good" : yield >= 85 ? " fair" : " poor";
  const auto minute = [](UtcMillis time) {
    std::string text = UtcMinuteText(time);  // 2026-12-16T06:00Z
    text[10] = ' ';
    text.pop_back();
    return text;
  };
  // The period and the port count are shown only when f.first holds; otherwise the page says there
  // were no product records.
  std::string out = "<p class=\"period\">" +
                    (f.first ? minute(f.first_millis) + " to " + minute(f.last_millis) + " UTC, " +
                                   std::to_string(f.by_port.size()) + (f.by_port.size() == 1 ? " port" : " ports")
                             : std::string("no product records")) +
                    "</p>\n<div class=\"cards\">";
  out += card("yield", f.products == 0 ? "-" : Number(yield) + " %", yield_style);
  out += card("products", std::to_string(f.products));
  out += card("programmed", std::to_string(f.programmed));
  out += card("failed", std::to_string(f.failed), f.failed > 0 ? " poor" : "");
  out += card("cancelled (not failed)", std::to_string(f.cancelled));
  const auto rate = f.ProductsPerHour();
  out += card("products per hour", rate ? Number(*rate) : "-");
  out += card("median duration", f.duration_median ? Number(*f.duration_median / 1000) + " s" : "-");
  return out + "</div>\n";
}

// Percent of products programmed; 0 when there are none, which avoids a division by zero.
double YieldPercent(std::int64_t programmed, std::int64_t products) {
  return products == 0 ? 0.0 : 100.0 * static_cast<double>(programmed) / static_cast<double>(products);
}

}  // namespace

std::string ReportHtml(const Figures& f) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>pkgflash: production report</title>\n"
      "<style>body{font-family:sans-serif;margin:2em;color:#222;max-width:1000px}"
      "h1{margin-bottom:0.2em}.period{color:#555;margin-top:0}"
      ".cards{display:flex;flex-wrap:wrap;gap:12px;margin:1em 0}"
      ".card{border:1px solid #ddd;border-radius:6px;padding:10px 16px;min-width:110px;background:#fafafa}"
      ".card .value{font-size:1.7em;font-weight:bold}.card .label{color:#555;font-size:0.9em}"
      ".good .value{color:#1a9641}.fair .value{color:#c98a00}.poor .value{color:#d0453b}"
      ".note{color:#555;font-size:0.9em;margin:0.2em 0}"
      "pre{background:#f4f4f4;padding:1em;overflow-x:auto}"
      "svg text{font-size:13px;font-family:sans-serif}h2{font-size:1.1em;margin-top:1.5em}</style>\n"
      "</head><body>\n<h1>Production report</h1>\n";
  page += Headline(f);
  page += HourChart(f.by_hour);

  std::vector<Bar> results;
  for (const auto& [result, count] : f.by_result) {
    // Programmed and cancelled products are left out, so the chart shows only failures, in line
    // with the headline card that counts cancellations as not failed.
    if (result == "programmed" || result == "cancelled") continue;
    results.push_back({result, static_cast<double>(count), std::to_string(count)});
  }
  page += BarChart("Failed products by result", results);

  std::vector<Bar> yields, resends;
  for (const auto& [port, p] : f.by_port) {
    yields.push_back({port, YieldPercent(p.programmed, p.products),
                      Number(YieldPercent(p.programmed, p.products)) + " % of " + std::to_string(p.products)});
    // Resends per 100 blocks sent, 0 for a port with no blocks: 3 resends over 200 blocks gives
    // 1.5, which is drawn red.
    const double per_100 = p.blocks == 0 ? 0.0 : 100.0 * static_cast<double>(p.resends) / static_cast<double>(p.blocks);
    // More than one block in a hundred sent again: a cable or adapter going bad.
    resends.push_back({port, per_100, Number(per_100) + " per 100 blocks", per_100 > 1.0 ? kRed : kBlue});
  }
  // Yield bars share a fixed 0 to 100 scale so that ports compare at a glance; resend bars scale
  // to the worst port.
  page += BarChart("Yield per port", yields, 100.0);
  page += BarChart("Resends per port", resends, 0, "Red: more than 1 resend per 100 blocks, often a cable or adapter going bad.");

  std::vector<Bar> controllers;
  for (const auto& [key, by_result] : f.failures_by_entry) {
    std::int64_t total = 0;
    std::string text;
    for (const auto& [result, count] : by_result) {
      total += count;
      text += (text.empty() ? "" : ", ") + result + " " + std::to_string(count);
    }
    // Entries are shown counting from 1 and the target id is cut to its first 8 characters, or
    // left whole when shorter; the bar's text lists each result with its count.
    controllers.push_back({std::to_string(key.entry + 1) + " " + key.description + " " + key.target_id.substr(0, 8),
                           static_cast<double>(total), text});
  }
  page += BarChart("Failures per controller (entry, description, target id)", controllers);
  page += "<section><h2>All figures</h2>\n<pre id=\"summary\">";
  for (const std::string& line : SummaryLines(f)) page += Escaped(line) + "\n";
  page += "</pre></section>\n";
  return page + "</body></html>\n";
}

}  // namespace pkgflash::report
