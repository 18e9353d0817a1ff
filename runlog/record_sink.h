#pragma once

#include "error/error.h"
#include "runlog/log_records.h"

namespace pkgflash::runlog {

// Somewhere a run's records are kept: the JSON Lines file (RunLog), and
// whatever else a session is given. A record is taken whole, and is kept
// (on the disk, in the store) by the time Append returns; a failure says
// where and why, in the system's words.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual Status Append(const EntryRecord& record) = 0;
  virtual Status Append(const ProductRecord& record) = 0;
};

}  // namespace pkgflash::runlog
