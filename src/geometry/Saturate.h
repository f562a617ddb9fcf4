#ifndef TOLM_SATURATE_H
#define TOLM_SATURATE_H

// Conversions into the system's 32-bit millimetres that never overflow: out-of-range values
// saturate at the limits and NaN gives 0, where a plain cast would be undefined. Within range
// they are the plain conversions (truncation toward zero).

#include <cmath>
#include <cstdint>
#include <limits>
#include "geometry/Point.h"

namespace tolm
{
  inline long32 truncToLong32(double value)
  {
    if (std::isnan(value)) {
      return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<long32>::max())) {
      return std::numeric_limits<long32>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<long32>::min())) {
      return std::numeric_limits<long32>::min();
    }
    return static_cast<long32>(value);
  }

  inline long32 clampToLong32(std::int64_t value)
  {
    if (value > std::numeric_limits<long32>::max()) {
      return std::numeric_limits<long32>::max();
    }
    if (value < std::numeric_limits<long32>::min()) {
      return std::numeric_limits<long32>::min();
    }
    return static_cast<long32>(value);
  }

  // Metres inside the physics world to whole millimetres, truncated.
  inline long32 metresToMillimetres(double metres)
  {
    return truncToLong32(1000.0 * metres);
  }
}

#endif
