/*
 * These tests cover DeadlineTimer on the virtual clock. A deadline exists only while the timer is
 * enabled. Enabling it, or changing the interval while it is enabled, restarts the period from the
 * current time; setting the same value again does not. TakeTick reports a due tick once and then
 * schedules the next one.
 */
#include "run/deadline_timer.h"

#include <gtest/gtest.h>

#include "tests/run/run_fixture.h"

namespace pkgflash::run::testing {
namespace {

TEST(DeadlineTimer, OnlyAChangeRestartsThePeriod) {
  VirtualClock clock;
  DeadlineTimer timer(clock);
  timer.SetInterval(100);
  EXPECT_FALSE(timer.deadline());
  clock.Advance(milliseconds(5));
  EXPECT_FALSE(timer.Due());

  timer.SetEnabled(true);  // restarts: due at 105
  clock.Advance(milliseconds(60));
  timer.SetEnabled(true);   // no change
  timer.SetInterval(100);   // no change
  EXPECT_EQ(Ms(*timer.deadline()), 105);
  timer.SetInterval(50);    // a change while enabled restarts: due at 115
  EXPECT_EQ(Ms(*timer.deadline()), 115);
  timer.SetEnabled(false);
  timer.SetInterval(3);
  EXPECT_FALSE(timer.deadline());
  timer.SetEnabled(true);
  // The interval set while disabled applies from the enable at 65: 65 + 3 = 68.
  EXPECT_EQ(Ms(*timer.deadline()), 68);
}

TEST(DeadlineTimer, TicksOnItsPeriodAndALateTickBringsNoBurst) {
  VirtualClock clock;
  DeadlineTimer timer(clock);
  timer.SetInterval(10);
  timer.SetEnabled(true);
  EXPECT_FALSE(timer.TakeTick());
  clock.Advance(milliseconds(10));
  EXPECT_TRUE(timer.TakeTick());
  EXPECT_FALSE(timer.TakeTick());
  EXPECT_EQ(Ms(*timer.deadline()), 20);
  // A tick less than one period late keeps the schedule: taken at 23, the next is still due at 30.
  clock.Advance(milliseconds(13));  // at 23: the tick of 20 is late
  EXPECT_TRUE(timer.TakeTick());
  EXPECT_EQ(Ms(*timer.deadline()), 30);
  // After several missed periods only one tick is taken, and the next is due one period from now:
  // 73 + 10 = 83.
  clock.Advance(milliseconds(50));  // at 73: several periods missed
  EXPECT_TRUE(timer.TakeTick());
  EXPECT_FALSE(timer.TakeTick());
  EXPECT_EQ(Ms(*timer.deadline()), 83);
}

}  // namespace
}  // namespace pkgflash::run::testing
