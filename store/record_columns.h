#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runlog/log_records.h"

namespace pkgflash::store {

// A record as the row a store keeps: its main fields as columns, in the
// order of the names, each a text the database converts (numbers in decimal,
// true/false as 1/0, serials as a JSON object), none for a JSON null; and the
// record's whole JSON line as the column `line`. The values are read from
// that very line, so the columns and the line always agree.
struct RecordRow {
  std::vector<std::string> columns;
  std::vector<std::optional<std::string>> values;
};

RecordRow RowOf(const runlog::EntryRecord& record);
RecordRow RowOf(const runlog::ProductRecord& record);

// "INSERT INTO table (a, b, ...) VALUES (p(1), p(2), ...)" with the
// backend's placeholders ("?1" or "$1").
std::string InsertStatement(const std::string& table, const RecordRow& row, const std::string& placeholder);

// Every record's (time, kind, id, line), kind 0 for an entry record and 1 for a
// product record, in the order a run log has them: by time, entry records
// first within one time, then by id. Both backends run it as it stands.
// SQLite reads each table along its index on time and sorts only the
// records of one same time; PostgreSQL does so too or sorts on its own side
// (on its disk past its work_mem), as it finds cheaper. Either way the rows
// come to this process one at a time.
extern const char* const kRecordLinesInOrder;
// The table a kind of kRecordLinesInOrder names.
const char* RecordTableOf(std::int64_t kind);

}  // namespace pkgflash::store
