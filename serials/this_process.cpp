/*
 * Builds the store::Holder that names this process for one port: the host name, the pid, and a
 * text that marks when the process started, read differently on each platform. A failure to get
 * the host name is returned. A start time that cannot be read leaves process_start empty.
 */
#include "serials/this_process.h"

#include <fstream>
#include <sstream>

#include "runlog/host_name.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pkgflash::serials {
namespace {

#ifdef _WIN32
std::string StartOfThisProcess() {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  // Joins FILETIME's two 32-bit halves into one 64-bit creation time, written in decimal.
  const unsigned long long ticks = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(ticks);
}
std::int64_t ThisPid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }
#else
// The 22nd field of /proc/self/stat: the start time in clock ticks since
// boot. The name (field 2) is in parentheses and may hold spaces.
std::string StartOfThisProcess() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  // Searches for the last ')' rather than the first, since the name in parentheses may itself
  // contain ')'.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream rest(line.substr(name_end + 1));
  std::string field;
  // Fields 3 to 22.
  for (int i = 3; i <= 22; ++i) {
    // Each read overwrites `field`, so after the loop it holds field 22; a line with too few
    // fields returns empty.
    if (!(rest >> field)) return {};
  }
  return field;
}
std::int64_t ThisPid() { return static_cast<std::int64_t>(::getpid()); }
#endif

}  // namespace

Expected<store::Holder> ThisProcess(const std::string& port) {
  const Expected<std::string> host = runlog::HostName();
  if (!host) return host.error();
  store::Holder holder;
  holder.host = *host;
  holder.pid = ThisPid();
  holder.process_start = StartOfThisProcess();
  holder.port = port;
  return holder;
}

}  // namespace pkgflash::serials
