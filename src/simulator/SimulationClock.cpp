#include "simulator/SimulationClock.h"

#include <climits>
#include <cmath>
#include "system/realTicks.h"

namespace tolm
{
  namespace
  {
    // Constant-initialised, so a static initialiser of any other file may set it.
    int (*defaultSource)() = nullptr;

    // Readings far beyond an int (the speed factor has no bound) stick at its ends.
    int clampToInt(double value)
    {
      if (!(value < static_cast<double>(INT_MAX))) {
        return std::isnan(value) ? 0 : INT_MAX;
      }
      if (value < static_cast<double>(INT_MIN)) {
        return INT_MIN;
      }
      return static_cast<int>(value);
    }
  }

  void setDefaultClockSource(int (*source)())
  {
    defaultSource = source;
  }

  struct SimulationClock::pImpl
  {
    int (*source)() = nullptr;  // null: the default source, read anew at every use
    double magnify = 1.0;
    int total = 0;
    bool playing = false;
    int last = -1;

    int read() const
    {
      if (source) {
        return source();
      }
      return defaultSource ? defaultSource() : realTicks();
    }

    // Clock time of the running span so far, truncated toward zero.
    double span(int now) const
    {
      const long long real = static_cast<long long>(now) - last;
      if (real == 0) {
        return 0.0;  // also when the factor has grown to infinity
      }
      return std::trunc(static_cast<double>(real) * magnify);
    }

    void accumulate(int now)
    {
      total = clampToInt(static_cast<double>(total) + span(now));
    }
  };

  SimulationClock::SimulationClock() : pimpl(new pImpl)
  {
  }

  SimulationClock::~SimulationClock()
  {
  }

  void SimulationClock::setSource(int (*source)())
  {
    // A running span is closed on the old time base and reopened on the new one, so that the
    // change of base is not counted as elapsed time.
    if (pimpl->playing) {
      pimpl->accumulate(pimpl->read());
      pimpl->source = source;
      pimpl->last = pimpl->read();
    } else {
      pimpl->source = source;
    }
  }

  int SimulationClock::elapsed() const
  {
    if (!pimpl->playing) {
      return pimpl->total;
    }
    return clampToInt(static_cast<double>(pimpl->total) + pimpl->span(pimpl->read()));
  }

  void SimulationClock::play()
  {
    // Play while running returns to normal speed, keeping the time counted so far.
    const int now = pimpl->read();
    if (pimpl->playing) {
      pimpl->accumulate(now);
      pimpl->magnify = 1.0;
    }
    pimpl->playing = true;
    pimpl->last = now;
  }

  void SimulationClock::pause()
  {
    if (pimpl->playing) {
      pimpl->accumulate(pimpl->read());
      pimpl->playing = false;
    }
  }

  void SimulationClock::moreFaster()
  {
    const int now = pimpl->read();
    if (pimpl->playing) {
      pimpl->accumulate(now);
    }
    pimpl->magnify *= 2.0;
    pimpl->last = now;
  }

  void SimulationClock::moreSlower()
  {
    const int now = pimpl->read();
    if (pimpl->playing) {
      pimpl->accumulate(now);
    }
    pimpl->magnify *= 0.5;
    pimpl->last = now;
  }

  void SimulationClock::start()
  {
    pimpl->playing = true;
    pimpl->last = pimpl->read();
  }
}
