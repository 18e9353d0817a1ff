/*
 * Turns entry and product records into single JSON lines for the run log. Begin writes the fields
 * every record shares, each JsonLine appends its own fields after them, and Line serializes the
 * result compactly.
 */
#include "runlog/log_records.h"

#include <nlohmann/json.hpp>

#include "package/target_id_text.h"
#include "package/text_codec.h"
#include "runlog/utc_time.h"

namespace pkgflash::runlog {
namespace {

// Ordered, so that every line lists its fields in the documented order.
using Json = nlohmann::ordered_json;

Json Begin(std::string_view record, const Origin& origin, std::chrono::system_clock::time_point time) {
  // by_id and by_path start as null, so both keys appear in their place on every line whether or
  // not a link was found.
  Json device = {{"path", origin.device.path}, {"by_id", nullptr}, {"by_path", nullptr}};
  if (origin.device.by_id) device["by_id"] = *origin.device.by_id;
  if (origin.device.by_path) device["by_path"] = *origin.device.by_path;
  // An empty signer and a missing operator are written as null, which keeps every shared key
  // present.
  return {{"record", record},
          {"time", UtcTimeText(time)},
          {"host", origin.host},
          {"tool_version", origin.tool_version},
          {"port", origin.port},
          {"device", std::move(device)},
          {"package", origin.package},
          {"package_sha256", origin.package_sha256},
          {"package_signer", origin.package_signer.empty() ? Json(nullptr) : Json(origin.package_signer)},
          {"operator", origin.operator_name ? Json(*origin.operator_name) : Json(nullptr)}};
}

Json SerialsJson(const Serials& serials) {
  Json json = Json::object();
  // An empty map gives {} rather than null, so serials is always an object.
  for (const auto& [pool, value] : serials) json[pool] = value;
  return json;
}

// dump(-1) means no indentation and no newlines, so each record is exactly one line.
std::string Line(const Json& json) {
  // Not ASCII-escaped, so that descriptions stay readable; invalid UTF-8 is
  // replaced instead of thrown at the caller.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string JsonLine(const EntryRecord& record) {
  Json json = Begin("entry", record.origin, record.time);
  json["entry"] = record.entry;
  json["target_id"] = TargetIdHex(record.target_id);
  json["description"] = FieldText(record.description);
  json["size"] = record.size;
  json["image_sha256"] = record.image_sha256;
  json["serials"] = SerialsJson(record.serials);
  json["revision"] = record.revision ? Json(*record.revision) : Json(nullptr);
  json["blocks"] = record.blocks;
  json["resends"] = record.resends;
  json["checked"] = record.checked;
  json["last_block_unconfirmed"] = record.last_block_unconfirmed;
  json["nothing_sent"] = record.nothing_sent;
  json["skipped"] = record.skipped;
  json["result"] = ResultText(record.result);
  json["duration_ms"] = record.duration_ms;
  return Line(json);
}

std::string JsonLine(const ProductRecord& record) {
  Json json = Begin("product", record.origin, record.time);
  json["result"] = ResultText(record.result);
  json["entries_programmed"] = record.entries_programmed;
  json["serials"] = SerialsJson(record.serials);
  json["duration_ms"] = record.duration_ms;
  // Unlike the shared fields, station_count is left out entirely outside station mode rather than
  // written as null.
  if (record.station_count) json["station_count"] = *record.station_count;
  return Line(json);
}

}  // namespace pkgflash::runlog
