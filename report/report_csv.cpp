/*
 * Writes the CSV form of product rows: a header and one line per product with the same thirteen
 * columns in the same order, each line ended by CR LF.
 */
#include <string>

#include "report/report_outputs.h"

namespace pkgflash::report {

std::string CsvField(std::string_view text) {
  // Only a field holding a comma, double quote, CR or LF is quoted, with each inner quote doubled:
  // a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string CsvHeader() {
  return "time,host,tool_version,port,device_path,device_by_id,package,package_sha256,result,entries_programmed,"
         "duration_ms,station_count,entry_results\r\n";
}

// entry_results: "INDEX description: result" per entry, joined by "; ".
std::string CsvRow(const ProductRow& p) {
  std::string entries;
  for (const EntryRow& entry : p.entries) {
    if (!entries.empty()) entries += "; ";
    entries += std::to_string(entry.entry) + " " + entry.description + ": " + entry.result;
  }
  std::string row;
  // An absent device_by_id or station_count gives an empty field; the joined entries text passes
  // through CsvField like every other field.
  for (const std::string& field :
       {p.time, p.host, p.tool_version, p.port, p.device_path, p.device_by_id.value_or(""), p.package,
        p.package_sha256, p.result, std::to_string(p.entries_programmed), std::to_string(p.duration_ms),
        p.station_count ? std::to_string(*p.station_count) : std::string(), entries}) {
    if (!row.empty()) row += ',';
    row += CsvField(field);
  }
  return row + "\r\n";
}

}  // namespace pkgflash::report
