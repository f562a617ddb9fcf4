#ifndef TOLM_SIMULATION_CLOCK_H
#define TOLM_SIMULATION_CLOCK_H

// The scaled clock that bounds the scheduler's batches: real milliseconds times the speed factor,
// standing still while paused. Used only under the simulation lock.

#include <memory>

namespace tolm
{
  class SimulationClock
  {
  public:
    SimulationClock();
    ~SimulationClock();
    SimulationClock(const SimulationClock&) = delete;
    SimulationClock& operator=(const SimulationClock&) = delete;

    void setSource(int (*source)());
    int elapsed() const;
    void play();
    void pause();
    void moreFaster();
    void moreSlower();
    void start();

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };

  // The clock's time base before the worker gives it realTicks. The time layer (ticks) sits
  // above the scheduler, so it installs itself here at start-up; until then realTicks stands in.
  void setDefaultClockSource(int (*source)());
}

#endif
