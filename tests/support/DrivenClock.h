#ifndef TOLM_TEST_DRIVEN_CLOCK_H
#define TOLM_TEST_DRIVEN_CLOCK_H

// Drives simulated time from the test in place of the scheduler's worker: the simulation clock
// is given a source that the test moves, and each advance runs the worker's iterations on the
// calling thread until the tick counter reaches the wanted tick. Never start the worker as well.

#include <atomic>
#include "simulator/SimulationClock.h"
#include "simulator/SimulationScheduler.h"

namespace tolm_test
{
  class DrivenClock
  {
  public:
    DrivenClock()
    {
      source() = 0;
      tolm::setDefaultClockSource(&DrivenClock::read);
      scheduler_.play();
    }

    tolm::SimulationScheduler& scheduler() { return scheduler_; }
    int now() const { return scheduler_.now(); }

    // Runs ticks up to (never past) tick; false when the clock is paused before reaching it.
    bool advanceTo(int tick)
    {
      if (tick > given_) {
        source() += tick - given_;
        given_ = tick;
      }
      // Each iteration performs at most 25 ticks, fewer when it wakes a sleeping thread.
      for (int guard = 0; scheduler_.now() < tick && guard < 1000000; ++guard) {
        if (tolm::SimulationScheduler::runIteration() == 0) {
          return false;
        }
      }
      return scheduler_.now() >= tick;
    }

    void pause() { scheduler_.pause(); }

    // While paused, real time passes but simulated time must not: the ticks performed.
    int passWhilePaused(int msec)
    {
      source() += msec;
      return tolm::SimulationScheduler::runIteration();
    }

    void play() { scheduler_.play(); }

  private:
    static std::atomic<int>& source()
    {
      static std::atomic<int> value{0};
      return value;
    }

    static int read() { return source(); }

    tolm::SimulationScheduler scheduler_;
    int given_ = 0;
  };
}

#endif
