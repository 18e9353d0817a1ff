// The identity of a process on Windows: its creation time.
#include <windows.h>

#include <cstdint>
#include <string>

#include "store/process_identity.h"

namespace pkgflash::store {

std::string ProcessStart(std::int64_t pid) {
  if (pid <= 0) return {};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return {};
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  // A handle can still open for a process that has exited, so only an exit code of STILL_ACTIVE
  // counts as running.
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  const bool known = GetProcessTimes(process, &created, &exited, &kernel, &user);
  CloseHandle(process);
  if (!running || !known) return {};
  // Joins the two 32-bit halves of the creation time into one 64-bit count, written in decimal.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(ticks);
}

std::int64_t ThisProcessId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

}  // namespace pkgflash::store
