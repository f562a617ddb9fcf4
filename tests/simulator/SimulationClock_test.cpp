/*
 * Drives a SimulationClock from plain integers set by hand, so no test waits for real time. A
 * running clock reads the time already counted plus the source's advance since then, multiplied by
 * the speed factor. Changing speed, pausing or playing while it runs first banks the span so far
 * at the old factor.
 */
#include <gtest/gtest.h>

#include <climits>
#include "simulator/SimulationClock.h"

using tolm::SimulationClock;

namespace
{
  int fakeMsec = 0;
  int fakeSource() { return fakeMsec; }

  int otherMsec = 0;
  int otherSource() { return otherMsec; }

  class SimulationClockTest : public ::testing::Test
  {
  protected:
    SimulationClockTest() { fakeMsec = 0; clock.setSource(fakeSource); }
    SimulationClock clock;
  };
}

TEST_F(SimulationClockTest, StandsStillUntilStartedOrPlayed)
{
  fakeMsec = 700;
  EXPECT_EQ(clock.elapsed(), 0);
  clock.start();
  fakeMsec = 1000;
  // The origin is the source's value at start: 1000 - 700 = 300.
  EXPECT_EQ(clock.elapsed(), 300);
}

TEST_F(SimulationClockTest, PauseHoldsTheReadingAndPlayCountsOnFromIt)
{
  clock.start();
  fakeMsec = 5000;
  clock.pause();
  fakeMsec = 8000;
  EXPECT_EQ(clock.elapsed(), 5000);
  clock.play();
  EXPECT_EQ(clock.elapsed(), 5000);
  fakeMsec = 8250;
  // Play took 8000 as its new origin, so 5000 + (8250 - 8000) = 5250.
  EXPECT_EQ(clock.elapsed(), 5250);

  // Pausing twice loses nothing.
  clock.pause();
  clock.pause();
  EXPECT_EQ(clock.elapsed(), 5250);
}

TEST_F(SimulationClockTest, SpeedChangedWhilePausedTakesEffectAtPlay)
{
  clock.moreFaster();
  clock.moreFaster();
  fakeMsec = 1000;
  EXPECT_EQ(clock.elapsed(), 0);
  clock.play();
  fakeMsec = 2000;
  // Two doublings made while paused give a factor of 4, so 1000 ms count as 4000.
  EXPECT_EQ(clock.elapsed(), 4000);

  // Play while running keeps the time counted so far and returns to normal speed.
  clock.play();
  EXPECT_EQ(clock.elapsed(), 4000);
  fakeMsec = 3000;
  EXPECT_EQ(clock.elapsed(), 5000);
}

TEST_F(SimulationClockTest, SlowerThreeTimesGains125MsecPerSecond)
{
  clock.start();
  fakeMsec = 1000;
  clock.moreSlower();
  clock.moreSlower();
  clock.moreSlower();
  EXPECT_EQ(clock.elapsed(), 1000);
  fakeMsec = 2000;
  // Three halvings give 0.125, so the second adds 125 to the 1000 already counted.
  EXPECT_EQ(clock.elapsed(), 1125);
  fakeMsec = 3000;
  EXPECT_EQ(clock.elapsed(), 1250);
}

TEST_F(SimulationClockTest, ScaledSpansTruncateTowardZero)
{
  clock.start();
  clock.moreSlower();  // 0.5
  fakeMsec = 3;
  // 3 * 0.5 = 1.5, cut to 1.
  EXPECT_EQ(clock.elapsed(), 1);
  clock.moreFaster();  // the 1 ms of the span is kept, the half is lost
  EXPECT_EQ(clock.elapsed(), 1);
  fakeMsec = 4;
  EXPECT_EQ(clock.elapsed(), 2);
}

TEST_F(SimulationClockTest, ReadingsBeyondAnIntStickAtItsEnd)
{
  clock.start();
  for (int i = 0; i < 40; ++i) {
    clock.moreFaster();
  }
  fakeMsec = 1000;
  // Forty doublings of 1000 ms lie far beyond an int, so the reading is clamped instead of
  // wrapping.
  EXPECT_EQ(clock.elapsed(), INT_MAX);
  clock.pause();
  EXPECT_EQ(clock.elapsed(), INT_MAX);
  clock.play();
  fakeMsec = 2000;
  EXPECT_EQ(clock.elapsed(), INT_MAX);

  // A factor grown to infinity counts nothing for a span of zero length.
  for (int i = 0; i < 1100; ++i) {
    clock.moreFaster();
  }
  EXPECT_EQ(clock.elapsed(), INT_MAX);
}

TEST_F(SimulationClockTest, ChangingTheSourceWhileRunningCountsNoJump)
{
  clock.start();
  fakeMsec = 100;
  otherMsec = 90000;
  clock.setSource(otherSource);
  // The old source's 100 is banked and 90000 becomes the new origin.
  EXPECT_EQ(clock.elapsed(), 100);
  otherMsec = 90050;
  EXPECT_EQ(clock.elapsed(), 150);
}

TEST(SimulationClockDefault, ReadsTheInstalledDefaultSourceAtEachUse)
{
  SimulationClock clock;
  fakeMsec = 10;
  tolm::setDefaultClockSource(fakeSource);
  clock.start();
  fakeMsec = 30;
  EXPECT_EQ(clock.elapsed(), 20);

  // A default installed later is read from the next use on.
  clock.pause();
  otherMsec = 500;
  tolm::setDefaultClockSource(otherSource);
  clock.play();
  otherMsec = 520;
  // The swap came during a pause, so no span mixes the two sources: 20 + (520 - 500) = 40.
  EXPECT_EQ(clock.elapsed(), 40);
}
