#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "report/yield_tally.h"

namespace pkgflash::report {

class LineParser;

// Reads run log records one JSON line at a time into a tally, wherever the
// lines were kept: a run log file, or the `line` column of a store.
class RecordReader {
 public:
  explicit RecordReader(YieldTally& tally);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // How many readable bytes must follow a line given to TakePadded (their
  // contents do not matter).
  static std::size_t Padding();

  // Empty when `line` is a valid record, now counted by the tally; else why
  // it is not a record. `not_json` tells whether it failed because it is
  // not JSON at all (a line cut off may be such). `line` must be followed by
  // Padding() readable bytes.
  std::string TakePadded(std::string_view line, bool& not_json);
  // The same for a line with nothing readable behind it: it is copied first.
  std::string Take(std::string_view line);

 private:
  // Of the object just parsed.
  std::string TakeObject();

  YieldTally& tally_;
  std::unique_ptr<LineParser> parser_;
  // The rows filled from each record in turn: their texts keep their room.
  std::string kind_;
  EntryRow entry_;
  ProductRow product_;
  std::vector<char> room_;
};

}  // namespace pkgflash::report
