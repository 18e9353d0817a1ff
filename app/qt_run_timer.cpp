#include "app/qt_run_timer.h"

#include <QTimer>

namespace pkgflash::app {

QtRunTimer::QtRunTimer(QObject* owner, const char* name, int interval_ms)
    : timer_(new QTimer(owner)) {
  timer_->setObjectName(QString::fromLatin1(name));
  // Coarse timers may fire up to 5 % late or early; the run's 3 ms block delay
  // and 10 ms poll need the period as set.
  timer_->setTimerType(Qt::PreciseTimer);
  timer_->setInterval(interval_ms);
}

void QtRunTimer::SetEnabled(bool enabled) {
  if (enabled == timer_->isActive()) return;
  if (enabled) {
    timer_->start();
  } else {
    timer_->stop();
  }
}

void QtRunTimer::SetInterval(int milliseconds) {
  if (milliseconds == timer_->interval()) return;
  timer_->setInterval(milliseconds);  // restarts an active timer
}

bool QtRunTimer::enabled() const { return timer_->isActive(); }

int QtRunTimer::interval() const { return timer_->interval(); }

}  // namespace pkgflash::app
