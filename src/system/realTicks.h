#ifndef TOLM_REAL_TICKS_H
#define TOLM_REAL_TICKS_H

namespace tolm
{
  // Milliseconds since the first call, on a steady clock.
  int realTicks();
}

#endif
