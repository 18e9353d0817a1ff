#include "report/log_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pkgflash::report {
namespace {

using Json = nlohmann::json;

// The field's text, or why the record is not valid.
bool Text(const Json& record, const char* name, std::string& out, std::string& why) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_string()) {
    why = std::string("its \"") + name + "\" is missing or not a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool Integer(const Json& record, const char* name, std::int64_t& out, std::string& why) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_number_integer()) {
    why = std::string("its \"") + name + "\" is missing or not an integer";
    return false;
  }
  out = it->get<std::int64_t>();
  return true;
}

bool Time(const Json& record, std::string& text, UtcMillis& millis, std::string& why) {
  if (!Text(record, "time", text, why)) return false;
  const auto parsed = ParseUtcTime(text);
  if (!parsed || text.size() != 24) {
    why = "its \"time\" is not a UTC time such as 2026-12-16T17:23:23.123Z";
    return false;
  }
  millis = *parsed;
  return true;
}

// Empty when the line is a valid record, given to `tally`; else why not.
std::string TakeRecord(const Json& record, YieldTally& tally) {
  std::string why;
  if (!record.is_object()) return "it is not a JSON object";
  std::string kind;
  if (!Text(record, "record", kind, why)) return why;
  if (kind == "entry") {
    EntryRow entry;
    UtcMillis millis = 0;
    if (!Time(record, entry.time, millis, why) || !Text(record, "host", entry.host, why) ||
        !Text(record, "port", entry.port, why) || !Integer(record, "entry", entry.entry, why) ||
        !Text(record, "target_id", entry.target_id, why) || !Text(record, "description", entry.description, why) ||
        !Integer(record, "blocks", entry.blocks, why) || !Integer(record, "resends", entry.resends, why) ||
        !Text(record, "result", entry.result, why)) {
      return why;
    }
    tally.AddEntry(std::move(entry));
    return {};
  }
  if (kind != "product") return "its \"record\" is neither \"entry\" nor \"product\"";
  ProductRow product;
  if (!Time(record, product.time, product.millis, why) || !Text(record, "host", product.host, why) ||
      !Text(record, "port", product.port, why) || !Text(record, "package", product.package, why) ||
      !Text(record, "package_sha256", product.package_sha256, why) || !Text(record, "result", product.result, why) ||
      !Integer(record, "entries_programmed", product.entries_programmed, why) ||
      !Integer(record, "duration_ms", product.duration_ms, why)) {
    return why;
  }
  if (const auto it = record.find("tool_version"); it != record.end() && it->is_string()) {
    product.tool_version = it->get<std::string>();
  }
  if (const auto it = record.find("device"); it != record.end() && it->is_object()) {
    if (const auto path = it->find("path"); path != it->end() && path->is_string()) {
      product.device_path = path->get<std::string>();
    }
    if (const auto by_id = it->find("by_id"); by_id != it->end() && by_id->is_string()) {
      product.device_by_id = by_id->get<std::string>();
    }
  }
  if (const auto it = record.find("station_count"); it != record.end()) {
    if (!it->is_number_integer()) return "its \"station_count\" is not an integer";
    product.station_count = it->get<std::int64_t>();
  }
  tally.AddProduct(std::move(product));
  return {};
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Whether `line` is the beginning of a JSON object that ends too early: the
// parser reads it to its end without finding a fault but the end itself.
bool CutOffRecord(std::string_view line) {
  if (line.empty() || line.front() != '{') return false;
  try {
    const Json parsed = Json::parse(line);
    return parsed.is_discarded();
  } catch (const Json::parse_error& error) {
    return error.byte >= line.size();
  } catch (const Json::exception&) {
    return false;
  }
  return false;
}

bool Blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

Status ReadRunLog(const std::string& path, YieldTally& tally, const std::function<void(const std::string&)>& warn) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return Error{ErrorKind::Package, std::string("cannot open the run log: ") + std::strerror(errno), path};
  }
  std::string line;
  std::uint64_t number = 0;
  char buffer[1 << 16];
  // A line that did not parse waits here until we know whether it was the last.
  std::optional<std::pair<std::uint64_t, std::string>> broken;
  bool ended_by_feed = true;
  auto handle = [&](std::string_view text) -> Status {
    ++number;
    if (broken) {
      return Error{ErrorKind::Package,
                   "line " + std::to_string(broken->first) + " is not a valid run log record: " + broken->second, path};
    }
    if (Blank(text)) return {};
    Json record = Json::parse(text, nullptr, false);
    if (record.is_discarded()) {
      // A record cut off by a crash (or a failed write) stays a line of its
      // own, and the next session starts its record on a new line: a line
      // that is the start of a JSON object is such a fragment, wherever it
      // stands. Anything else that does not parse waits to see whether it
      // was the last line.
      if (CutOffRecord(text)) {
        warn(path + ": line " + std::to_string(number) +
             " was cut off while it was written (a crash?) and is skipped");
        return {};
      }
      broken.emplace(number, "it is not valid JSON");
      return {};
    }
    if (std::string why = TakeRecord(record, tally); !why.empty()) {
      return Error{ErrorKind::Package, "line " + std::to_string(number) + " is not a valid run log record: " + why,
                   path};
    }
    return {};
  };
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    std::string_view chunk(buffer, got);
    while (!chunk.empty()) {
      const std::size_t feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      Status status = Status();
      if (line.empty()) {
        status = handle(chunk.substr(0, feed));
      } else {
        line.append(chunk.substr(0, feed));
        status = handle(line);
        line.clear();
      }
      if (!status) return status;
      chunk.remove_prefix(feed + 1);
    }
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) {
    return Error{ErrorKind::Package, std::string("cannot read the run log: ") + std::strerror(errno), path};
  }
  if (!line.empty()) {
    ended_by_feed = false;
    if (Status status = handle(line); !status) return status;
  }
  if (broken) {
    // Only a last line without its line feed was cut off while being written.
    if (ended_by_feed) {
      return Error{ErrorKind::Package,
                   "line " + std::to_string(broken->first) + " is not a valid run log record: " + broken->second, path};
    }
    warn(path + ": line " + std::to_string(broken->first) +
         " was cut off while it was written (a crash?) and is skipped");
  }
  return {};
}

}  // namespace pkgflash::report
