#include "report/log_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/record_reader.h"

namespace pkgflash::report {
namespace {

using Json = nlohmann::json;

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
  RecordReader reader(tally);
  const std::size_t padding = RecordReader::Padding();
  // The lines are parsed where they were read: the buffer holds the part of
  // a line left from the read before, then one read, then room for the
  // parser to read past a line's end. It grows only for a line longer than
  // a read.
  constexpr std::size_t kRead = std::size_t{1} << 20;
  std::vector<char> buffer(kRead + padding);
  std::size_t held = 0;  // bytes of a line not yet ended, at the front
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
    bool not_json = false;
    const std::string why = reader.TakePadded(text, not_json);
    if (not_json) {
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
      broken.emplace(number, why);
      return {};
    }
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
