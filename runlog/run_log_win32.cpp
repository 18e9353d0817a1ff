// The run log's file on Windows.
#include <windows.h>

#include "runlog/run_log.h"
#include "serial/win32_text.h"

namespace pkgflash::runlog {
namespace {

Error Failure(const std::string& path, const char* what, DWORD code) {
  return Error(ErrorKind::Log, path + ": " + what + ": " + serial::SystemReason(code));
}

// Whether a non-empty file ends inside a line (an earlier run cut off
// mid-write); a last byte that can't be read counts as cut.
bool EndsInsideLine(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return true;
  if (size.QuadPart == 0) return false;
  const ULONGLONG last_offset = static_cast<ULONGLONG>(size.QuadPart) - 1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(last_offset);
  at.OffsetHigh = static_cast<DWORD>(last_offset >> 32);
  char last = 0;
  DWORD got = 0;
  return !ReadFile(file, &last, 1, &got, &at) || got != 1 || last != '\n';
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
  return RunLog(path, file, to_disk, to_disk && EndsInsideLine(file));
}

void RunLog::Close() {
  if (handle_ != kNoHandle) {
    CloseHandle(handle_);
    handle_ = kNoHandle;
  }
}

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
