#include "report/log_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/line_parser.h"

namespace pkgflash::report {
namespace {

using Json = nlohmann::json;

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
  if (!parsed || text.size() != 24) {
    why = "its \"time\" is not a UTC time such as 2026-12-16T17:23:23.123Z";
    return false;
  }
  millis = *parsed;
  return true;
}

// The rows filled from each record in turn: their texts keep their room.
struct Rows {
  std::string kind;
  EntryRow entry;
  ProductRow product;
};

// Empty when the object just parsed is a valid record, given to `tally`; else why not.
std::string TakeRecord(LineParser& record, Rows& rows, YieldTally& tally) {
  std::string why;
  if (!Text(record, "record", rows.kind, why)) return why;
  if (rows.kind == "entry") {
    EntryRow& entry = rows.entry;
    UtcMillis millis = 0;
    if (!Time(record, entry.time, millis, why) || !Text(record, "host", entry.host, why) ||
        !Text(record, "port", entry.port, why) || !Integer(record, "entry", entry.entry, why) ||
        !Text(record, "target_id", entry.target_id, why) || !Text(record, "description", entry.description, why) ||
        !Integer(record, "blocks", entry.blocks, why) || !Integer(record, "resends", entry.resends, why) ||
        !Text(record, "result", entry.result, why)) {
      return why;
    }
    tally.AddEntry(entry);
    return {};
  }
  if (rows.kind != "product") return "its \"record\" is neither \"entry\" nor \"product\"";
  ProductRow& product = rows.product;
  // In the order the tool writes them: each is found next to the one before.
  if (!Time(record, product.time, product.millis, why) || !Text(record, "host", product.host, why)) return why;
  product.tool_version.assign(record.Text("tool_version").value_or(""));
  if (!Text(record, "port", product.port, why)) return why;
  product.device_path.assign(record.TextIn("device", "path").value_or(""));
  if (const auto by_id = record.TextIn("device", "by_id")) {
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
  if (record.Has("station_count")) {
    const auto count = record.Integer("station_count");
    if (!count) return "its \"station_count\" is not an integer";
    product.station_count = *count;
  }
  tally.AddProduct(product);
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
  const std::unique_ptr<LineParser> parser = LineParser::Make();
  const std::size_t padding = parser->Padding();
  // The lines are parsed where they were read: the buffer holds the part of
  // a line left from the read before, then one read, then room for the
  // parser to read past a line's end. It grows only for a line longer than
  // a read.
  constexpr std::size_t kRead = std::size_t{1} << 20;
  std::vector<char> buffer(kRead + padding);
  std::size_t held = 0;  // bytes of a line not yet ended, at the front
  Rows rows;
  std::uint64_t number = 0;
  // A line that did not parse waits here until we know whether it was the last.
  std::optional<std::pair<std::uint64_t, std::string>> broken;
  auto handle = [&](std::string_view text) -> Status {
    ++number;
    if (broken) {
      return Error{ErrorKind::Package,
                   "line " + std::to_string(broken->first) + " is not a valid run log record: " + broken->second, path};
    }
    if (Blank(text)) return {};
    const LineParser::Outcome outcome = parser->Parse(text);
    if (outcome == LineParser::Outcome::kNotJson) {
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
    std::string why = outcome == LineParser::Outcome::kObject ? TakeRecord(*parser, rows, tally) : "it is not a JSON object";
    if (!why.empty()) {
      return Error{ErrorKind::Package, "line " + std::to_string(number) + " is not a valid run log record: " + why,
                   path};
    }
    return {};
  };
  for (;;) {
    if (buffer.size() - held < kRead + padding) buffer.resize(held + kRead + padding);
    const std::size_t got = std::fread(buffer.data() + held, 1, kRead, file.get());
    const char* const end = buffer.data() + held + got;
    const char* line = buffer.data();
    for (;;) {
      const auto* feed = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
      if (feed == nullptr) break;
      if (Status status = handle(std::string_view(line, static_cast<std::size_t>(feed - line))); !status) {
        return status;
      }
      line = feed + 1;
    }
    held = static_cast<std::size_t>(end - line);
    std::memmove(buffer.data(), line, held);
    if (got < kRead) break;
  }
  if (std::ferror(file.get())) {
    return Error{ErrorKind::Package, std::string("cannot read the run log: ") + std::strerror(errno), path};
  }
  const bool ended_by_feed = held == 0;
  if (!ended_by_feed) {
    if (Status status = handle(std::string_view(buffer.data(), held)); !status) return status;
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
