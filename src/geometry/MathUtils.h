#ifndef TOLM_MATH_UTILS_H
#define TOLM_MATH_UTILS_H

// distance and rotate: truncate toward zero (the frame tree rounds instead; keep them apart).

#include "geometry/Point.h"
#include "geometry/Position.h"

namespace tolm
{
  // Whole millimetres, truncated.
  int distance(const Point<long32>& a, const Point<long32>& b);
  Point<long32> rotate(const Point<long32>& point, const Angle& angle);
  Position<long32> rotate(const Position<long32>& position, const Angle& angle);
  Position<float> rotate(const Position<float>& position, const Angle& angle);
}

#endif
