#pragma once

#include <string>
#include <string_view>

#include "package/expected.h"
#include "runlog/log_records.h"

namespace pkgflash::runlog {

// The run log: a JSON Lines file that records are appended to, each line in
// one write and flushed to disk before Append returns, so that a crash or a
// power loss loses at most the line being written. One RunLog per file and
// process; it is not shared between threads.
class RunLog {
 public:
  // Opens `path` (UTF-8) for appending, creating it (mode 0644) if missing.
  // The error names the path and the system's reason; callers open the log
  // before any run starts and refuse to start without it.
  static Expected<RunLog> Open(const std::string& path);

  RunLog(RunLog&& other) noexcept;
  RunLog& operator=(RunLog&& other) noexcept;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;
  ~RunLog();

  Status Append(const EntryRecord& record);
  Status Append(const ProductRecord& record);
  // One line of JSON without its line end; a line with a line end in it is
  // refused, since it would read as two records.
  Status AppendLine(std::string_view line);

  const std::string& path() const { return path_; }

 private:
#ifdef _WIN32
  using NativeHandle = void*;  // HANDLE
  static constexpr NativeHandle kNoHandle = nullptr;
#else
  using NativeHandle = int;
  static constexpr NativeHandle kNoHandle = -1;
#endif
  RunLog(std::string path, NativeHandle handle, bool to_disk, bool in_line);
  void Close();
  // Writes all of `bytes`; `written` counts what reached the file.
  Status WriteAll(std::string_view bytes, std::size_t& written);
  Status FlushToDisk();

  std::string path_;
  NativeHandle handle_;
  // A regular file is flushed to disk after each line; a pipe, a terminal or
  // a device has no disk to flush to.
  bool to_disk_ = true;
  // The file ends inside a line (a crash, or a write cut short): the next
  // record first ends that line, so that a fragment never swallows it.
  bool in_line_ = false;
};

}  // namespace pkgflash::runlog
