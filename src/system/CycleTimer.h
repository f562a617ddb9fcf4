#ifndef TOLM_CYCLE_TIMER_H
#define TOLM_CYCLE_TIMER_H

// The waits of a fixed-rate cycle on ticks(). A strict timer makes up late cycles; a lax one
// drops the lost time and measures the next cycle from now. It never sleeps itself.

#include <memory>

namespace tolm
{
  class CycleTimer
  {
  public:
    CycleTimer();
    ~CycleTimer();
    CycleTimer(const CycleTimer&) = delete;
    CycleTimer& operator=(const CycleTimer&) = delete;

    unsigned waitMsec();
    void reset();
    void setStrictCycle(bool strict);
    void setCycleFps(unsigned fps);
    unsigned cycleFps() const;
    void setCycleMsec(unsigned msec);
    unsigned cycleMsec() const;
    int toNextCycleMsec();

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
