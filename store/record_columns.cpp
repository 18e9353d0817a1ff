/*
 * Turns entry and product records into rows for the record tables, and supplies the statements
 * that write and read them. Each record is rendered to its JSON line and parsed again. The listed
 * fields become columns in the given order, with NULL for an absent field, and the whole line goes
 * last as "line". InsertStatement numbers one placeholder per column, so values match RowOf's by
 * position. Reading merges both tables by time, kind and id.
 */
#include "store/record_columns.h"

#include <nlohmann/json.hpp>

namespace pkgflash::store {
namespace {

using Json = nlohmann::ordered_json;

// Strings pass through unchanged and booleans become "1" or "0". Numbers, arrays and objects
// become compact JSON, with invalid UTF-8 replaced rather than thrown on.
std::optional<std::string> TextOf(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

RecordRow RowFromLine(const std::string& line, const std::vector<std::string>& fields) {
  const Json json = Json::parse(line);
  RecordRow row;
  for (const std::string& field : fields) {
    row.columns.push_back(field);
    row.values.push_back(json.contains(field) ? TextOf(json.at(field)) : std::nullopt);
  }
  row.columns.push_back("line");
  row.values.push_back(line);
  return row;
}

}  // namespace

RecordRow RowOf(const runlog::EntryRecord& record) {
  return RowFromLine(runlog::JsonLine(record),
                     {"time", "host", "port", "operator", "package", "package_sha256", "entry", "target_id",
                      "description", "size", "image_sha256", "serials", "revision", "blocks", "resends", "checked",
                      "result", "duration_ms"});
}

RecordRow RowOf(const runlog::ProductRecord& record) {
  return RowFromLine(runlog::JsonLine(record), {"time", "host", "port", "operator", "package", "package_sha256",
                                                "result", "entries_programmed", "serials", "duration_ms",
                                                "station_count"});
}

std::string InsertStatement(const std::string& table, const RecordRow& row, const std::string& placeholder) {
  std::string names, places;
  for (std::size_t i = 0; i < row.columns.size(); ++i) {
    names += (i ? ", " : "") + row.columns[i];
    places += (i ? ", " : "") + placeholder + std::to_string(i + 1);
  }
  return "INSERT INTO " + table + " (" + names + ") VALUES (" + places + ")";
}

const char* const kRecordLinesInOrder =
    "SELECT time, 0, id, line FROM entry_records UNION ALL SELECT time, 1, id, line FROM product_records "
    "ORDER BY 1, 2, 3";

const char* RecordTableOf(std::int64_t kind) { return kind == 0 ? "entry_records" : "product_records"; }

}  // namespace pkgflash::store
