#pragma once

#include "run/run_interfaces.h"

class QObject;
class QTimer;

namespace pkgflash::app {

// A message-loop timer of the window, as the run drives it. Qt restarts a
// timer on every start() and setInterval(); the run expects a restart only
// when the flag or the period really changes, so equal values are left alone.
class QtRunTimer final : public run::RunTimer {
 public:
  // The QTimer is a child of `owner`, named `name`, disabled, of the precise kind.
  QtRunTimer(QObject* owner, const char* name, int interval_ms);

  void SetEnabled(bool enabled) override;
  void SetInterval(int milliseconds) override;
  bool enabled() const override;
  int interval() const override;

  QTimer* timer() const { return timer_; }

 private:
  QTimer* timer_;
};

}  // namespace pkgflash::app
