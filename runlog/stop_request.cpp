/*
 * Keeps the process-wide stop flag and the POSIX signal setup around it. The header describes the
 * intended order: block SIGINT, SIGTERM and SIGHUP with HoldStopSignals, install handlers with
 * SetStopSignalHandler, then unblock them with ReleaseHeldStopSignals. On Windows every call does
 * nothing and reports success.
 */
#include "runlog/stop_request.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pkgflash::runlog {
namespace {

// Sits in an anonymous namespace, so StopRequest hands every reader this one object.
std::atomic<bool> g_stop_request{false};
// A signal handler may only touch lock-free atomics, so the build fails where bool is not
// lock-free.
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the stop request");

#ifndef _WIN32
// Hold and release both build their set here, so they always cover the same three signals.
sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
#endif

}  // namespace

std::atomic<bool>& StopRequest() { return g_stop_request; }

void HoldStopSignals() {
#ifndef _WIN32
  const sigset_t set = StopSignalSet();
  (void)::sigprocmask(SIG_BLOCK, &set, nullptr);
#endif
}

bool ReleaseHeldStopSignals() {
#ifndef _WIN32
  const sigset_t set = StopSignalSet();
  return ::sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0;
#else
  return true;
#endif
}

bool SetStopSignalHandler(void (*handler)(int)) {
#ifndef _WIN32
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR
  // An empty mask blocks no further signals while the handler runs.
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    // Stops at the first refusal; signals handled before it keep the new handler.
    if (::sigaction(number, &action, nullptr) != 0) return false;
  }
#else
  (void)handler;
#endif
  return true;
}

void KeepStandardDescriptors() {
#ifndef _WIN32
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Skips a descriptor that is open, or whose check failed for a reason other than being closed.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // open() takes the lowest free number, which is `fd`; anything else is
    // no descriptor of ours to keep.
    if (opened >= 0 && opened != fd) (void)::close(opened);
  }
  (void)::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace pkgflash::runlog
