#include "app/station/stop_signals.h"

#include <QSocketNotifier>

#include "runlog/stop_request.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pkgflash::app::station_window {
namespace {

#ifndef _WIN32
// The handler's end and the event loop's end of the self-pipe.
int g_signal_pipe[2] = {-1, -1};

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
  runlog::HoldStopSignals();
  runlog::KeepStandardDescriptors();
}

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
#ifndef _WIN32
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Without the pipe a signal still ends the process as usual.
    (void)runlog::ReleaseHeldStopSignals();
    return;
  }
  notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::Drain);
  // A write stalled on the log's reader returns rather than hold the stop.
  (void)runlog::SetStopSignalHandler(OnStopSignal);
  (void)runlog::ReleaseHeldStopSignals();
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
