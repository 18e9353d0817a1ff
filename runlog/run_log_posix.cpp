// The run log's file on POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "runlog/run_log.h"
#include "runlog/stop_request.h"

namespace pkgflash::runlog {
namespace {

std::string Reason() { return std::strerror(errno); }

Error OpenFailure(const std::string& path) { return Error(ErrorKind::Log, path + ": cannot open the run log: " + Reason()); }

// Opens an existing file, or creates it; `created` tells which. Not blocking:
// a FIFO without a reader is an error at once, not a hang. A symbolic link
// that leads nowhere yet is followed, and its file created, as O_CREAT does.
int OpenForAppend(const std::string& path, bool& created) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  do fd = ::open(path.c_str(), kFlags);
  while (fd < 0 && errno == EINTR);
  created = false;
  if (fd >= 0 || errno != ENOENT) return fd;
  // Someone may create it in between: then this opens theirs, and the
  // folder is flushed for nothing.
  do fd = ::open(path.c_str(), kFlags | O_CREAT, 0644);
  while (fd < 0 && errno == EINTR);
  created = fd >= 0;
  return fd;
}

// A new file's name is on disk only once its folder is flushed as well: the
// folder the name was made in, behind any link.
bool FlushFolderOf(const std::string& path) {
  std::error_code error;
  std::filesystem::path file = std::filesystem::canonical(path, error);
  if (error) file = path;
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return flushed;
}

int OpenReader(int writer) {
  // The very file open for writing, whatever its path leads to meanwhile.
  const std::string self = "/proc/self/fd/" + std::to_string(writer);
  int fd = -1;
  do fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  return fd;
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
  if (log.to_disk_) {
    // Without it (a file this user may write but not read) every record
    // starts with a line end: an empty line costs a reader nothing.
    log.reader_ = OpenReader(fd);
    // A file system without locks is found out now, before any run starts,
    // rather than at the first record.
    if (Status locked = log.Lock(); !locked) return locked.error();
    log.Unlock();
  }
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
  if (reader_ >= 0) {
    ::close(reader_);
    reader_ = -1;
  }
}

Status RunLog::Lock() {
  // flock's lock belongs to the open file, not the process: closing another
  // descriptor of the same file (as fcntl's locks would) does not drop it.
  int result = 0;
  do result = ::flock(handle_, LOCK_EX);
  while (result != 0 && errno == EINTR);
  if (result != 0) return Error(ErrorKind::Log, path_ + ": cannot lock the run log: " + Reason());
  return {};
}

void RunLog::Unlock() { ::flock(handle_, LOCK_UN); }

bool RunLog::EndsInsideLine() {
  struct stat info {};
  if (::fstat(handle_, &info) != 0) return true;
  if (info.st_size == 0) return false;
  if (reader_ < 0) return true;
  char last = 0;
  ssize_t got = -1;
  do got = ::pread(reader_, &last, 1, info.st_size - 1);
  while (got < 0 && errno == EINTR);
  return got != 1 || last != '\n';
}

Status RunLog::StillUnderItsPath() {
  if (!to_disk_) return {};
  struct stat open_file {};
  struct stat under_path {};
  if (::fstat(handle_, &open_file) != 0) {
    return Error(ErrorKind::Log, path_ + ": cannot check that the run log is still in place: " + Reason());
  }
  if (::stat(path_.c_str(), &under_path) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      return Error(ErrorKind::Log, path_ + ": cannot check that the run log is still in place: " + Reason());
    }
  } else if (under_path.st_dev == open_file.st_dev && under_path.st_ino == open_file.st_ino) {
    return {};
  }
  return Error(ErrorKind::Log, path_ +
                                   ": the run log file was removed or replaced while in use, so its records "
                                   "are no longer under this name; put the log's folder back and start again");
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
