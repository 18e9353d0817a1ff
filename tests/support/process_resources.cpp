/*
 * Reads this process's CPU time from its clock, and the resident and peak memory of this or
 * another process from the Linux /proc status file.
 */
#include "tests/support/process_resources.h"

#include <time.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace pkgflash::test {
namespace {

// A "Name:   1234 kB" line of /proc/<pid>/status; 0 when absent.
long StatusKib(const std::string& pid, const std::string& name) {
  // A process that has gone leaves no file to open, so getline fails at once and the result is 0.
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at 0 tests for the prefix; stol skips the spaces and stops at " kB", so "VmRSS:   1234
    // kB" gives 1234.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

}  // namespace

std::chrono::microseconds ProcessCpuTime() {
  timespec now{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) {
    throw std::system_error(errno, std::generic_category(), "clock_gettime");
  }
  // Nanoseconds are truncated to whole microseconds.
  return std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_nsec / 1000);
}

long OwnResidentKib() { return StatusKib("self", "VmRSS"); }
long OwnPeakResidentKib() { return StatusKib("self", "VmHWM"); }
long ResidentKibOf(pid_t pid) { return StatusKib(std::to_string(pid), "VmRSS"); }
long PeakResidentKibOf(pid_t pid) { return StatusKib(std::to_string(pid), "VmHWM"); }

}  // namespace pkgflash::test
