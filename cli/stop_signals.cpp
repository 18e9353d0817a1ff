#include "cli/stop_signals.h"

#include <csignal>

#include "runlog/stop_request.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace pkgflash::cli {
namespace {

extern "C" void StopSignalArrived(int /*signal*/) { runlog::StopRequest().store(true); }

#ifndef _WIN32
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool Unblock() {
  const sigset_t set = StopSignals();
  return ::sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0;
}
#endif

}  // namespace

std::atomic<bool>& StopRequested() { return runlog::StopRequest(); }

void HoldStopSignals() {
#ifndef _WIN32
  const sigset_t set = StopSignals();
  (void)::sigprocmask(SIG_BLOCK, &set, nullptr);
#endif
}

bool WatchStopSignals() {
#ifdef _WIN32
  return std::signal(SIGINT, StopSignalArrived) != SIG_ERR && std::signal(SIGTERM, StopSignalArrived) != SIG_ERR;
#else
  struct sigaction action {};
  action.sa_handler = StopSignalArrived;
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(number, &action, nullptr) != 0) return false;
  }
  return Unblock();
#endif
}

void ReleaseStopSignals() {
#ifndef _WIN32
  (void)Unblock();
#endif
}

}  // namespace pkgflash::cli
