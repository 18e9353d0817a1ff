// The identity of a process on POSIX systems: Linux's /proc.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "store/process_identity.h"

namespace pkgflash::store {

std::string ProcessStart(std::int64_t pid) {
  if (pid <= 0) return {};
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!file || !std::getline(file, stat)) return {};
  // The command's name (field 2) is in parentheses and may hold spaces or
  // parentheses itself: the fields after it start after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Field 3 (the state) is the first after ')'; field 22 is the start time.
  for (int number = 3; number <= 22; ++number) {
    if (!(rest >> field)) return {};
  }
  return field;
}

std::int64_t ThisProcessId() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace pkgflash::store
