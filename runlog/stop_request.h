#pragma once

#include <atomic>

namespace pkgflash::runlog {

// The process was asked to stop (SIGINT, SIGTERM, SIGHUP): set from a signal
// handler, read by the run loops and by the run log. A log write that waits
// on a stalled reader (a pipe, a terminal) gives up soon once it is set
// rather than hold the stop for ever.
std::atomic<bool>& StopRequest();

// What every front end's process does first (POSIX; nothing elsewhere), so
// that the command line and the station window treat signals and their
// descriptors alike:
// - SIGINT, SIGTERM and SIGHUP are held (blocked) until handlers exist, so
//   that one sent in the first milliseconds is neither lost nor fatal;
void HoldStopSignals();
// - and given back (unblocked), once handlers exist or the usual actions are
//   wanted; false when the system refused.
bool ReleaseHeldStopSignals();
// - handlers that do not restart an interrupted call (a write to a stalled
//   pipe returns rather than hold the stop); false when one cannot be set.
bool SetStopSignalHandler(void (*handler)(int));
// - a descriptor among 0-2 that was closed (`>&-`) would be the next file
//   opened, the run log say, and the tool's own text would land in it: each
//   is opened on /dev/null; and SIGPIPE is ignored, so that a log pipe whose
//   reader left, or stdout into `head`, is a failed write with EPIPE that the
//   tool reports, not a silent death.
void KeepStandardDescriptors();

}  // namespace pkgflash::runlog
