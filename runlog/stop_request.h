#pragma once

#include <atomic>

namespace pkgflash::runlog {

// The process was asked to stop (SIGINT, SIGTERM, SIGHUP): set from a signal
// handler, read by the run loops and by the run log. A log write that waits
// on a stalled reader (a pipe, a terminal) gives up soon once it is set
// rather than hold the stop for ever.
std::atomic<bool>& StopRequest();

}  // namespace pkgflash::runlog
