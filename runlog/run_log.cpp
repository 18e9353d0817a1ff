#include "runlog/run_log.h"

#include <utility>

namespace pkgflash::runlog {

RunLog::RunLog(std::string path, NativeHandle handle, bool to_disk, bool in_line)
    : path_(std::move(path)), handle_(handle), to_disk_(to_disk), in_line_(in_line) {}

RunLog::RunLog(RunLog&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, kNoHandle)),
      to_disk_(other.to_disk_),
      in_line_(other.in_line_)
#ifndef _WIN32
      ,
      reader_(std::exchange(other.reader_, -1))
#endif
{
}

RunLog& RunLog::operator=(RunLog&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kNoHandle);
    to_disk_ = other.to_disk_;
    in_line_ = other.in_line_;
#ifndef _WIN32
    reader_ = std::exchange(other.reader_, -1);
#endif
  }
  return *this;
}

RunLog::~RunLog() { Close(); }

Status RunLog::Append(const EntryRecord& record) { return AppendLine(JsonLine(record)); }

Status RunLog::Append(const ProductRecord& record) { return AppendLine(JsonLine(record)); }

Status RunLog::AppendLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return Error(ErrorKind::Log, path_ + ": a run log record must be one line");
  }
  if (handle_ == kNoHandle) return Error(ErrorKind::Log, path_ + ": the run log is closed");
  // Another process may have cut a line off since the last look: the look
  // and the write are one step under the lock.
  if (to_disk_) {
    if (Status locked = Lock(); !locked) return locked;
    in_line_ = EndsInsideLine();
  }
  std::string bytes;
  bytes.reserve(line.size() + 2);
  if (in_line_) bytes.push_back('\n');
  bytes.append(line);
  bytes.push_back('\n');
  std::size_t written = 0;
  const Status status = WriteAll(bytes, written);
  // Whatever part of the line reached the file, the file now ends inside a
  // line unless all of it did (or none, and it ended cleanly before).
  if (written == bytes.size()) {
    in_line_ = false;
  } else if (written > 0) {
    in_line_ = !(written == 1 && in_line_);
  }
  if (to_disk_) Unlock();
  if (!status) return status;
  if (Status flushed = FlushToDisk(); !flushed) return flushed;
  return StillUnderItsPath();
}

}  // namespace pkgflash::runlog
