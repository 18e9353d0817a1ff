/*
 * Turns each parsed run log line into an entry or product row and hands it to the tally.
 * TakePadded has the LineParser parse the line, then TakeObject reads the fields it needs in the
 * order they are written and stops at the first that is missing or of the wrong type, returning
 * that reason. Take first copies a line into room_ so that the parser has its padding behind it.
 * The rows and kind_ are members reused for every record, so their strings keep their room from
 * line to line.
 */
#include "report/record_reader.h"

#include <cstdint>
#include <cstring>

#include "report/line_parser.h"

namespace pkgflash::report {
namespace {

// The field's text, or why the record is not valid.
bool Text(LineParser& record, const char* name, std::string& out, std::string& why) {
  const auto text = record.Text(name);
  if (!text) {
    why = std::string("its \"") + name + "\" is missing or not a string";
    return false;
  }
  out.assign(*text);
  return true;
}

bool Integer(LineParser& record, const char* name, std::int64_t& out, std::string& why) {
  const auto value = record.Integer(name);
  if (!value) {
    why = std::string("its \"") + name + "\" is missing or not an integer";
    return false;
  }
  out = *value;
  return true;
}

bool Time(LineParser& record, std::string& text, UtcMillis& millis, std::string& why) {
  if (!Text(record, "time", text, why)) return false;
  const auto parsed = ParseUtcTime(text);
  // A successful parse plus exactly 24 characters admits only the full form with milliseconds and
  // the final Z, because only the Z can take a parsed text past 23.
  if (!parsed || text.size() != 24) {
    why = "its \"time\" is not a UTC time such as 2026-12-16T17:23:23.123Z";
    return false;
  }
  millis = *parsed;
  return true;
}

}  // namespace

std::string RecordReader::TakeObject() {
  LineParser& record = *parser_;
  std::string why;
  if (!Text(record, "record", kind_, why)) return why;
  if (kind_ == "entry") {
    EntryRow& entry = entry_;
    UtcMillis millis = 0;
    // Stops at the first field that fails, so why names that field; a row half overwritten by a
    // failed record is never passed to the tally.
    if (!Time(record, entry.time, millis, why) || !Text(record, "host", entry.host, why) ||
        !Text(record, "port", entry.port, why) || !Integer(record, "entry", entry.entry, why) ||
        !Text(record, "target_id", entry.target_id, why) || !Text(record, "description", entry.description, why) ||
        !Integer(record, "blocks", entry.blocks, why) || !Integer(record, "resends", entry.resends, why) ||
        !Text(record, "result", entry.result, why)) {
      return why;
    }
    tally_.AddEntry(entry);
    return {};
  }
  if (kind_ != "product") return "its \"record\" is neither \"entry\" nor \"product\"";
  ProductRow& product = product_;
  // In the order the tool writes them: each is found next to the one before.
  if (!Time(record, product.time, product.millis, why) || !Text(record, "host", product.host, why)) return why;
  // tool_version is optional: missing or not a string both give an empty text, not an error.
  product.tool_version.assign(record.Text("tool_version").value_or(""));
  if (!Text(record, "port", product.port, why)) return why;
  product.device_path.assign(record.TextIn("device", "path").value_or(""));
  if (const auto by_id = record.TextIn("device", "by_id")) {
    // Assigns into an existing value to keep its room, else creates one; a record without the
    // by_id text clears it.
    if (product.device_by_id) product.device_by_id->assign(*by_id);
    else product.device_by_id.emplace(*by_id);
  } else {
    product.device_by_id.reset();
  }
  if (!Text(record, "package", product.package, why) ||
      !Text(record, "package_sha256", product.package_sha256, why) || !Text(record, "result", product.result, why) ||
      !Integer(record, "entries_programmed", product.entries_programmed, why) ||
      !Integer(record, "duration_ms", product.duration_ms, why)) {
    return why;
  }
  product.station_count.reset();
  // A station_count that is present must be an integer; an absent one leaves the field empty.
  if (record.Has("station_count")) {
    const auto count = record.Integer("station_count");
    if (!count) return "its \"station_count\" is not an integer";
    product.station_count = *count;
  }
  tally_.AddProduct(product);
  return {};
}

RecordReader::RecordReader(YieldTally& tally)
    : tally_(tally), parser_(LineParser::Make()) {}

RecordReader::~RecordReader() = default;

std::size_t RecordReader::Padding() { return LineParser::Padding(); }

std::string RecordReader::TakePadded(std::string_view line, bool& not_json) {
  const LineParser::Outcome outcome = parser_->Parse(line);
  not_json = outcome == LineParser::Outcome::kNotJson;
  if (not_json) return "it is not valid JSON";
  if (outcome != LineParser::Outcome::kObject) return "it is not a JSON object";
  return TakeObject();
}

std::string RecordReader::Take(std::string_view line) {
  // The room grows to the longest line and is then used again.
  if (room_.size() < line.size() + Padding()) room_.resize(line.size() + Padding());
  // Nothing is copied for an empty line, where room_ may still have no storage at all.
  if (!line.empty()) std::memcpy(room_.data(), line.data(), line.size());
  bool not_json = false;
  return TakePadded(std::string_view(room_.data(), line.size()), not_json);
}

}  // namespace pkgflash::report
