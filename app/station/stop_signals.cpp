#include "app/station/stop_signals.h"

#include <QSocketNotifier>

#include "runlog/stop_request.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pkgflash::app::station_window {
namespace {

#ifndef _WIN32
// The handler's end and the event loop's end of the self-pipe.
int g_signal_pipe[2] = {-1, -1};

sigset_t HeldSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

extern "C" void OnStopSignal(int /*signal*/) {
  const int saved = errno;
  runlog::StopRequest().store(true);
  const char byte = 1;
  // A full pipe already holds a request: nothing is lost.
  (void)!::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}
#endif

}  // namespace

void HoldStopSignals() {
#ifndef _WIN32
  const sigset_t set = HeldSignals();
  (void)::sigprocmask(SIG_BLOCK, &set, nullptr);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) (void)::close(opened);
  }
  (void)::signal(SIGPIPE, SIG_IGN);
#endif
}

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
#ifndef _WIN32
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe a signal still ends the process as usual.
    const sigset_t set = HeldSignals();
    (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::Drain);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = 0;  // no SA_RESTART: a write stalled on the log's reader returns
  sigemptyset(&action.sa_mask);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(number, &action, nullptr);
  const sigset_t set = HeldSignals();
  (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
#endif
}

StopSignals::~StopSignals() {
#ifndef _WIN32
  if (notifier_ == nullptr) return;
  // The handlers stay (the process is ending); the pipe stays open for them.
  notifier_->setEnabled(false);
#endif
}

void StopSignals::Drain() {
#ifndef _WIN32
  char bytes[64];
  while (::read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
  }
#endif
  emit stopRequested();
}

}  // namespace pkgflash::app::station_window
