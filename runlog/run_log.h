#pragma once

#include <string>
#include <string_view>

#include "error/error.h"
#include "runlog/log_records.h"
#include "runlog/record_sink.h"

namespace pkgflash::runlog {

// The run log: a JSON Lines file that records are appended to, each line in
// one write and flushed to disk before Append returns, so that a crash or a
// power loss loses at most the line being written. Several processes may
// append to one file: each append holds the file's lock while it looks at
// how the file ends and writes, so that a line never starts inside another
// process's cut-off fragment. A RunLog is not shared between threads.
class RunLog final : public RecordSink {
 public:
  // Opens `path` (UTF-8) for appending, creating it (mode 0644) if missing,
  // through a symbolic link that leads nowhere yet as well.
  // The error names the path and the system's reason; callers open the log
  // before any run starts and refuse to start without it.
  static Expected<RunLog> Open(const std::string& path);

  RunLog(RunLog&& other) noexcept;
  RunLog& operator=(RunLog&& other) noexcept;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;
  ~RunLog() override;

  // A record that could not be written, or flushed, is an error; so is a
  // log file that is no longer under its path (removed, or replaced) once
  // the record is written, since nobody will find what goes into it.
  Status Append(const EntryRecord& record) override;
  Status Append(const ProductRecord& record) override;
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
  // A regular file's lock, held from the look at its end to the end of the
  // write; other processes appending to the same file wait for it.
  Status Lock();
  void Unlock();
  // Whether the file, as it is now, ends inside a line; a last byte that
  // can't be read counts as cut (an empty line costs a reader nothing).
  bool EndsInsideLine();
  // An error when the open file is no longer the one under path_.
  Status StillUnderItsPath();

  std::string path_;
  NativeHandle handle_;
  // A regular file is flushed to disk after each line; a pipe, a terminal or
  // a device has no disk to flush to.
  bool to_disk_ = true;
  // The file ends inside a line (a crash, or a write cut short): the next
  // record first ends that line, so that a fragment never swallows it. A
  // regular file is looked at again before each record, under its lock.
  bool in_line_ = false;
#ifndef _WIN32
  // Reads the last byte of a regular file (the log itself is opened for
  // writing only, so that a FIFO without a reader is refused at its open).
  int reader_ = -1;
#endif
};

}  // namespace pkgflash::runlog
