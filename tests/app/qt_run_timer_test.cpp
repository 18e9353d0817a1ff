// The window's timers as the run drives them: Qt restarts a timer on every
// start() and setInterval(), the run expects a restart only on a real change.
#include <gtest/gtest.h>

#include <QObject>
#include <QTest>
#include <QTimer>

#include "app/qt_run_timer.h"

namespace pkgflash::test {
namespace {

TEST(QtRunTimer, RestartsOnlyWhenTheFlagOrThePeriodChanges) {
  QObject owner;
  app::QtRunTimer timer(&owner, "TimerBoot", 1000);
  EXPECT_EQ(owner.findChild<QTimer*>(QStringLiteral("TimerBoot")), timer.timer());
  EXPECT_EQ(timer.timer()->timerType(), Qt::PreciseTimer);
  EXPECT_FALSE(timer.enabled());
  EXPECT_EQ(timer.interval(), 1000);

  timer.SetEnabled(true);
  QTest::qWait(300);
  timer.SetEnabled(true);      // already on: the period runs on
  timer.SetInterval(1000);     // the same period: runs on
  EXPECT_LT(timer.timer()->remainingTime(), 900);

  timer.SetInterval(2000);     // a new period starts now
  EXPECT_GT(timer.timer()->remainingTime(), 1900);
  EXPECT_TRUE(timer.enabled());

  timer.SetEnabled(false);
  EXPECT_FALSE(timer.enabled());
  timer.SetInterval(3);        // a disabled timer stays off when given a period
  EXPECT_FALSE(timer.enabled());
  EXPECT_EQ(timer.interval(), 3);
}

}  // namespace
}  // namespace pkgflash::test
