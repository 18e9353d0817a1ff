#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "report/yield_tally.h"

namespace pkgflash::report {

// The summary for a person, one line each (not yet made printable).
std::vector<std::string> SummaryLines(const Figures& figures);

// The figures as one JSON object (keys in docs/run-log.md's "Reports").
std::string ReportJson(const Figures& figures);

// One field as RFC 4180 quotes it: in quotes, with quotes doubled, when it
// holds a comma, a quote, a CR or a LF; as it is otherwise.
std::string CsvField(std::string_view text);
// The header row and one row per product record, each ended by CRLF.
std::string CsvHeader();
std::string CsvRow(const ProductRow& product);

// One self-contained HTML page: the summary and inline SVG charts, nothing
// fetched from anywhere.
std::string ReportHtml(const Figures& figures);

}  // namespace pkgflash::report
