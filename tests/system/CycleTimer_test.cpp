/*
 * Checks the waits a cycle timer gives at chosen ticks, with simulated time moved by hand so that
 * the expected values are exact. The first waitMsec() starts a cycle; later calls return the time
 * left and move the start on, while toNextCycleMsec() can also report lateness as a negative
 * number. Lax and strict timers differ in what they do with lost time.
 */
#include "system/CycleTimer.h"

#include <gtest/gtest.h>

#include "DrivenClock.h"
#include "monitor/MonitorModeManager.h"
#include "system/system_delay.h"

using namespace tolm;

namespace
{
  // In Simulation ticks() is the scheduler's counter, which the test moves by hand.
  class CycleTimerTest : public ::testing::Test
  {
  protected:
    CycleTimerTest()
    {
      MonitorModeManager::object()->setMode(Simulation);
    }

    void at(int tick)
    {
      // A failed ASSERT leaves only at(), so the calling test still runs on.
      ASSERT_TRUE(time.advanceTo(tick));
      ASSERT_EQ(ticks(), tick);
    }

    tolm_test::DrivenClock time;
    CycleTimer timer;
  };

  struct Step
  {
    int tick;
    unsigned wait;
  };
}

TEST_F(CycleTimerTest, StartsAtSixtyCyclesPerSecond)
{
  // Whole-number division loses the remainder: 1000 / 60 gives 16 ms, and 1000 / 16 gives 62
  // cycles.
  EXPECT_EQ(timer.cycleMsec(), 16u);
  EXPECT_EQ(timer.cycleFps(), 62u);
  timer.setCycleFps(10);
  EXPECT_EQ(timer.cycleMsec(), 100u);
  EXPECT_EQ(timer.cycleFps(), 10u);
  timer.setCycleFps(0);
  EXPECT_EQ(timer.cycleMsec(), 4294967295u);
  timer.setCycleMsec(0);
  EXPECT_EQ(timer.cycleMsec(), 0u);
  EXPECT_EQ(timer.cycleFps(), 4294967295u);
}

TEST_F(CycleTimerTest, LaxTimerDropsLostTime)
{
  timer.setCycleMsec(100);
  // At 30 the wait is 70 and the start moves to 100. At 350 that cycle is long over, so the start
  // jumps to 350 and 360 gives 90.
  const Step steps[] = {{0, 0}, {30, 70}, {350, 0}, {360, 90}, {460, 90}, {700, 0}, {710, 90}};
  for (const Step& s : steps) {
    at(s.tick);
    EXPECT_EQ(timer.waitMsec(), s.wait) << "at " << s.tick;
  }
}

TEST_F(CycleTimerTest, StrictTimerMakesUpLateCycles)
{
  timer.setCycleMsec(100);
  timer.setStrictCycle(true);
  // Each late call moves the start by just one cycle: 350 takes it from 100 to 200, 360 to 300. At
  // 370 the cycle ends at 400, so 30 remain, and at 380 the next ends at 500, giving 120.
  const Step steps[] = {{0, 0}, {30, 70}, {350, 0}, {360, 0}, {370, 30}, {380, 120}};
  for (const Step& s : steps) {
    at(s.tick);
    EXPECT_EQ(timer.waitMsec(), s.wait) << "at " << s.tick;
  }
}

TEST_F(CycleTimerTest, ExactlyAtTheCycleEndAdvancesByOneCycle)
{
  timer.setCycleMsec(100);
  at(40);
  EXPECT_EQ(timer.waitMsec(), 0u);  // starts the cycle at 40
  at(140);
  EXPECT_EQ(timer.waitMsec(), 0u);
  EXPECT_EQ(timer.toNextCycleMsec(), 100);  // the start moved to 140

  CycleTimer zero;
  zero.setCycleMsec(0);
  EXPECT_EQ(zero.waitMsec(), 0u);
  EXPECT_EQ(zero.waitMsec(), 0u);
  EXPECT_EQ(zero.toNextCycleMsec(), 0);
}

TEST_F(CycleTimerTest, ToNextCycleReportsWithoutAdvancing)
{
  timer.setCycleMsec(100);
  at(0);
  timer.waitMsec();
  at(20);
  EXPECT_EQ(timer.toNextCycleMsec(), 80);
  EXPECT_EQ(timer.toNextCycleMsec(), 80);
  EXPECT_EQ(timer.waitMsec(), 80u);  // the start was left at 0; now it is 100
  at(180);
  EXPECT_EQ(timer.toNextCycleMsec(), 20);
  at(200);
  EXPECT_EQ(timer.toNextCycleMsec(), 0);
  EXPECT_EQ(timer.waitMsec(), 0u);
  EXPECT_EQ(timer.toNextCycleMsec(), 100);
}

TEST_F(CycleTimerTest, ToNextCycleLateness)
{
  CycleTimer lax;
  lax.setCycleMsec(100);
  CycleTimer strict;
  strict.setCycleMsec(100);
  strict.setStrictCycle(true);
  at(0);
  lax.reset();
  strict.reset();

  at(130);
  // The cycle from 0 ended at 100, 30 ago; reporting this restarts the lax timer at 130.
  EXPECT_EQ(lax.toNextCycleMsec(), -30);
  EXPECT_EQ(lax.toNextCycleMsec(), 100);  // measured from 130 now
  EXPECT_EQ(strict.toNextCycleMsec(), -30);
  EXPECT_EQ(strict.toNextCycleMsec(), -30);  // a strict timer keeps its start
  at(200);
  EXPECT_EQ(strict.toNextCycleMsec(), -100);
  EXPECT_EQ(lax.toNextCycleMsec(), 30);
}

TEST_F(CycleTimerTest, ResetRestartsTheCycleNow)
{
  timer.setCycleMsec(100);
  at(0);
  timer.waitMsec();
  at(250);
  timer.reset();
  at(260);
  // Counted from the reset at 250, the cycle ends at 350.
  EXPECT_EQ(timer.waitMsec(), 90u);
}
