#pragma once

#include <QObject>

class QSocketNotifier;

namespace pkgflash::app::station_window {

// The very first thing in main: SIGINT, SIGTERM and SIGHUP are held
// (blocked) until a StopSignals exists, so that one sent while the window
// starts is not fatal; a closed descriptor among 0-2 is opened on /dev/null
// (else the run log could take it) and SIGPIPE is ignored (a log pipe whose
// reader left is a failed write, not a silent death).
void HoldStopSignals();

// Turns those signals, and any held one, into stopRequested() on the event
// loop, through a pipe written by the handler. The run log's stop request is
// set at once, so that a log write stalled on its reader gives up.
class StopSignals final : public QObject {
  Q_OBJECT
 public:
  explicit StopSignals(QObject* parent = nullptr);
  ~StopSignals() override;

 signals:
  void stopRequested();

 private:
  void Drain();

  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace pkgflash::app::station_window
