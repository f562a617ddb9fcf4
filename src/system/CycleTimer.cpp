/*
 * Works out the time left in a repeating cycle from a stored start tick and a cycle length.
 * waitMsec moves the start on as it answers, while toNextCycleMsec moves it only when a lax timer
 * is late.
 */
#include "system/CycleTimer.h"

#include "system/system_delay.h"

namespace tolm
{
  namespace
  {
    // Signed 32-bit arithmetic that wraps like the tick counter instead of overflowing.
    int wrapAdd(int a, unsigned b)
    {
      // Near the top of the range, 2147483640 + 16 gives -2147483640; wrapSub still finds the true
      // distance between such ticks.
      return static_cast<int>(static_cast<unsigned>(a) + b);
    }

    int wrapSub(int a, int b)
    {
      return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b));
    }
  }

  struct CycleTimer::pImpl
  {
    unsigned cycle_msec = 16;
    int cycle_start = -1;
    bool strict = false;
  };

  CycleTimer::CycleTimer() : pimpl(new pImpl) {}

  CycleTimer::~CycleTimer() {}

  unsigned CycleTimer::waitMsec()
  {
    if (pimpl->cycle_start == -1) {
      pimpl->cycle_start = ticks();
      return 0;
    }
    const int next = wrapAdd(pimpl->cycle_start, pimpl->cycle_msec);
    const int now = ticks();
    const int d = wrapSub(next, now);
    if (d >= 0 || pimpl->strict) {
      // Start 100, cycle 16, now 105: returns 11 and the start becomes 116. A strict timer at 150
      // also moves to 116 but returns 0, catching up one cycle per call.
      pimpl->cycle_start = next;
      return (d > 0) ? static_cast<unsigned>(d) : 0u;
    }
    // Late and lax: drop the lost time and measure the next cycle from now.
    pimpl->cycle_start = now;
    return 0;
  }

  void CycleTimer::reset()
  {
    pimpl->cycle_start = ticks();
  }

  void CycleTimer::setStrictCycle(bool strict)
  {
    pimpl->strict = strict;
  }

  void CycleTimer::setCycleFps(unsigned fps)
  {
    pimpl->cycle_msec = fpsToMsec(fps);
  }

  unsigned CycleTimer::cycleFps() const
  {
    return fpsToMsec(pimpl->cycle_msec);
  }

  void CycleTimer::setCycleMsec(unsigned msec)
  {
    pimpl->cycle_msec = msec;
  }

  unsigned CycleTimer::cycleMsec() const
  {
    return pimpl->cycle_msec;
  }

  int CycleTimer::toNextCycleMsec()
  {
    const int now = ticks();
    const int d = wrapSub(wrapAdd(pimpl->cycle_start, pimpl->cycle_msec), now);
    if (d > 0 || pimpl->strict) {
      return d;
    }
    // The lateness is still returned as a negative number, although the start has moved.
    if (d < 0) {
      pimpl->cycle_start = now;
    }
    return d;
  }
}
