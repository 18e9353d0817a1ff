#pragma once

#include <atomic>

namespace pkgflash::cli {

// The very first thing in main: SIGINT, SIGTERM and SIGHUP are held
// (blocked) until the command is known, so that one sent in the process's
// first milliseconds is neither lost nor fatal.
void HoldStopSignals();

// For the commands that end cleanly when asked to stop (program, station,
// create): from here on each of the held signals, and any held one at once,
// sets StopRequested(). The handlers do not restart an interrupted call: a
// write to a stalled pipe returns rather than hold the stop. SIGHUP (a closed
// terminal, a dropped ssh) counts as SIGTERM. False when they cannot be set.
bool WatchStopSignals();

// For the other commands: the signals act as usual (end the process).
void ReleaseStopSignals();

// Set by the handlers; the run log reads the same flag.
std::atomic<bool>& StopRequested();

}  // namespace pkgflash::cli
