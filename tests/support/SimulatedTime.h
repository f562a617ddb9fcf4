#ifndef TOLM_TEST_SIMULATED_TIME_H
#define TOLM_TEST_SIMULATED_TIME_H

// Runs the scheduler's worker for a scope, so that simulated time moves (delay in Simulation,
// the pacing of Playback), and stops it at the end. Optionally 16 times faster than real time,
// so that replaying a recorded session takes a fraction of its length.

#include <chrono>
#include <thread>
#include "simulator/SimulationScheduler.h"

namespace tolm_test
{
  class SimulatedTime
  {
  public:
    explicit SimulatedTime(bool fast = false)
    {
      scheduler_.start();
      // The worker presses play when it starts; speeding up before that would be undone.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (scheduler_.now() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fast) {
        for (int i = 0; i < 4; ++i) {
          scheduler_.moreFaster();
        }
      }
    }

    ~SimulatedTime()
    {
      scheduler_.stop();
      scheduler_.wait();
    }

    SimulatedTime(const SimulatedTime&) = delete;
    SimulatedTime& operator=(const SimulatedTime&) = delete;

    tolm::SimulationScheduler& scheduler() { return scheduler_; }

  private:
    tolm::SimulationScheduler scheduler_;
  };
}

#endif
