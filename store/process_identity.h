#pragma once

#include <cstdint>
#include <string>

namespace pkgflash::store {

// When process `pid` started, in the system's own units (on Linux the clock
// ticks since boot, field 22 of /proc/PID/stat); empty when no such process
// runs. Together with the pid it names one process: a pid the system gave
// again to a later process has another start.
std::string ProcessStart(std::int64_t pid);

// This process's id.
std::int64_t ThisProcessId();

}  // namespace pkgflash::store
