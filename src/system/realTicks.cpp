#include "system/realTicks.h"

#include <chrono>
#include <climits>

namespace tolm
{
  int realTicks()
  {
    using Clock = std::chrono::steady_clock;
    // Taken on the first call; steady, so wall-clock changes and midnight do not move it.
    static const Clock::time_point start = Clock::now();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // After about 24.8 days the count stops at INT_MAX instead of wrapping negative: the clock
    // never runs backwards.
    if (elapsed >= static_cast<long long>(INT_MAX)) {
      return INT_MAX;
    }
    return static_cast<int>(elapsed);
  }
}
