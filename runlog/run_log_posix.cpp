// The run log's file on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "runlog/run_log.h"
#include "runlog/stop_request.h"

namespace pkgflash::runlog {
namespace {

std::string Reason() { return std::strerror(errno); }

Error OpenFailure(const std::string& path) { return Error(ErrorKind::Log, path + ": cannot open the run log: " + Reason()); }

// Opens an existing file, or creates it; `created` tells which. Not blocking:
// a FIFO without a reader is an error at once, not a hang.
int OpenForAppend(const std::string& path, bool& created) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = -1;
    do fd = ::open(path.c_str(), kFlags);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOENT) {
      created = false;
      return fd;
    }
    do fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) {
      created = fd >= 0;
      return fd;
    }
    // Someone else created it in between: open theirs.
  }
  return -1;
}

// A new file's name is on disk only once its folder is flushed as well.
bool FlushFolderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return flushed;
}

// Whether a non-empty regular file ends inside a line (an earlier run cut off
// mid-write). When its last byte can't be read, it is taken as cut: an empty
// line costs a reader nothing, a line glued to a fragment costs a record.
bool EndsInsideLine(const std::string& path, off_t size) {
  if (size == 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return true;
  char last = 0;
  ssize_t got = -1;
  do got = ::pread(fd, &last, 1, size - 1);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  return got != 1 || last != '\n';
}

// How long a log that is no file on a disk (a pipe, a terminal) may still
// hold a stopping process: time for a reader to take the last records, not
// for ever.
constexpr std::chrono::milliseconds kWaitAfterStop{2000};
constexpr int kPollSliceMs = 100;

// Waits until `fd` takes bytes. Once a stop is requested the wait is bounded
// and the descriptor no longer blocks, so that a stalled reader cannot keep a
// signal from ending the run. False (errno set) when it gave up.
bool WaitUntilWritable(int fd) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    if (StopRequest().load() && !deadline) {
      deadline = Clock::now() + kWaitAfterStop;
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    if (deadline && Clock::now() >= *deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd ready{fd, POLLOUT, 0};
    const int n = ::poll(&ready, 1, kPollSliceMs);
    if (n > 0) return true;  // also on POLLERR/POLLHUP: the write then says why
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string WriteFailureReason() {
  if (errno == EPIPE) return "its reader went away (" + Reason() + ")";
  if (errno == ETIMEDOUT) return "its reader takes nothing more and the process was asked to stop";
  return Reason();
}

}  // namespace

Expected<RunLog> RunLog::Open(const std::string& path) {
  bool created = false;
  const int fd = OpenForAppend(path, created);
  if (fd < 0) return OpenFailure(path);
  RunLog log(path, fd, true, false);
  // Writes wait as usual from here on (a slow reader of a pipe holds the run,
  // as it would hold any program writing to it).
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return OpenFailure(path);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return OpenFailure(path);
  log.to_disk_ = S_ISREG(info.st_mode);
  if (log.to_disk_) log.in_line_ = EndsInsideLine(path, info.st_size);
  if (created && !FlushFolderOf(path)) {
    return Error(ErrorKind::Log, path + ": cannot flush the run log's folder to disk: " + Reason());
  }
  return log;
}

void RunLog::Close() {
  if (handle_ != kNoHandle) {
    ::close(handle_);
    handle_ = kNoHandle;
  }
}

Status RunLog::WriteAll(std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    // A file on a disk always takes bytes; a pipe or a terminal may wait on
    // its reader, and a signal must still end the run.
    const bool writable = to_disk_ || WaitUntilWritable(handle_);
    const ssize_t n = writable ? ::write(handle_, bytes.data() + written, bytes.size() - written) : -1;
    if (n < 0 && (errno == EINTR || errno == EAGAIN) && writable) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return Error(ErrorKind::Log, path_ + ": cannot write to the run log: " + WriteFailureReason());
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Status RunLog::FlushToDisk() {
  if (!to_disk_) return {};
  int result = 0;
  do result = ::fsync(handle_);
  while (result != 0 && errno == EINTR);
  if (result != 0) return Error(ErrorKind::Log, path_ + ": cannot flush the run log to disk: " + Reason());
  return {};
}

}  // namespace pkgflash::runlog
