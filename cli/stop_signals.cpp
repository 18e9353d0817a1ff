/*
 * Routes the stop signals to one flag that the run log reads too. On Windows, SIGINT and SIGTERM
 * are set with std::signal. Elsewhere the runlog helpers install the handler and then release the
 * signals held since start.
 */
#include "cli/stop_signals.h"

#include <csignal>

#include "runlog/stop_request.h"

namespace pkgflash::cli {
namespace {

extern "C" void StopSignalArrived(int /*signal*/) { runlog::StopRequest().store(true); }

}  // namespace

std::atomic<bool>& StopRequested() { return runlog::StopRequest(); }

void HoldStopSignals() { runlog::HoldStopSignals(); }

bool WatchStopSignals() {
#ifdef _WIN32
  return std::signal(SIGINT, StopSignalArrived) != SIG_ERR && std::signal(SIGTERM, StopSignalArrived) != SIG_ERR;
#else
  // Both steps must succeed, and the handler is set before the release, so a signal that was held
  // and is delivered at once lands in the handler.
  return runlog::SetStopSignalHandler(StopSignalArrived) && runlog::ReleaseHeldStopSignals();
#endif
}

void ReleaseStopSignals() { (void)runlog::ReleaseHeldStopSignals(); }

}  // namespace pkgflash::cli
