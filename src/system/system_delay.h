#ifndef TOLM_SYSTEM_DELAY_H
#define TOLM_SYSTEM_DELAY_H

// The system's clock and sleep in milliseconds. The run mode, read at each function's first
// call, decides the source: scheduler ticks (Simulation), the "mTicks" log (Playback),
// real milliseconds otherwise (logged in Recording).

namespace tolm
{
  int ticks();
  void delay(int msec);
  void realDelay(int msec);
  // 1000 / fps truncated, at least 1; 0 gives all bits set.
  unsigned fpsToMsec(unsigned fps);
}

#endif
