// The run log's file on Windows.
#include <windows.h>

#include "runlog/run_log.h"
#include "serial/win32_text.h"

namespace pkgflash::runlog {
namespace {

Error Failure(const std::string& path, const char* what, DWORD code) {
  return Error(ErrorKind::Log, path + ": " + what + ": " + serial::SystemReason(code));
}

}  // namespace

Expected<RunLog> RunLog::Open(const std::string& path) {
  const std::optional<std::wstring> wide = serial::WideFromUtf8(path);
  if (!wide) return Failure(path, "cannot open the run log", ERROR_INVALID_NAME);
  // Append access without write access: every write lands at the end.
  const HANDLE file = CreateFileW(wide->c_str(), FILE_GENERIC_READ | FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Failure(path, "cannot open the run log", GetLastError());
  const bool to_disk = GetFileType(file) == FILE_TYPE_DISK;
  RunLog log(path, file, to_disk, false);
  if (to_disk) {
    // A file system without locks is found out now, before any run starts.
    if (Status locked = log.Lock(); !locked) return locked.error();
    log.Unlock();
  }
  return log;
}

void RunLog::Close() {
  if (handle_ != kNoHandle) {
    CloseHandle(handle_);
    handle_ = kNoHandle;
  }
}

// The whole of the file and beyond its end, where appends land. Other
// processes' appends wait for it (LockFileEx on a handle opened for
// synchronous I/O waits until the lock is granted).
Status RunLog::Lock() {
  OVERLAPPED whole{};
  if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return Failure(path_, "cannot lock the run log", GetLastError());
  }
  return {};
}

void RunLog::Unlock() {
  OVERLAPPED whole{};
  UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &whole);
}

bool RunLog::EndsInsideLine() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_, &size)) return true;
  if (size.QuadPart == 0) return false;
  const ULONGLONG last_offset = static_cast<ULONGLONG>(size.QuadPart) - 1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(last_offset);
  at.OffsetHigh = static_cast<DWORD>(last_offset >> 32);
  char last = 0;
  DWORD got = 0;
  return !ReadFile(handle_, &last, 1, &got, &at) || got != 1 || last != '\n';
}

// The file is open without FILE_SHARE_DELETE: while it is, neither it nor
// its folder can be removed or renamed, so it is always under its path.
Status RunLog::StillUnderItsPath() { return {}; }

Status RunLog::WriteAll(std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    // Both offsets all ones: write at the end of the file.
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    OVERLAPPED* const position = to_disk_ ? &at_end : nullptr;
    DWORD n = 0;
    if (!WriteFile(handle_, bytes.data() + written, static_cast<DWORD>(bytes.size() - written), &n, position)) {
      return Failure(path_, "cannot write to the run log", GetLastError());
    }
    if (n == 0) return Failure(path_, "cannot write to the run log", ERROR_WRITE_FAULT);
    written += n;
  }
  return {};
}

Status RunLog::FlushToDisk() {
  if (!to_disk_) return {};
  if (!FlushFileBuffers(handle_)) return Failure(path_, "cannot flush the run log to disk", GetLastError());
  return {};
}

}  // namespace pkgflash::runlog
