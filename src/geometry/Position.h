#ifndef TOLM_POSITION_H
#define TOLM_POSITION_H

// A pose: position (millimetres) and heading. Position<long> uses 32-bit integers;
// Position<float> is the body model's pose with fractional millimetres.

#include "geometry/Angle.h"
#include "geometry/Point.h"

namespace tolm
{
  template <class T>
  class Position
  {
  public:
    T x;
    T y;
    Angle angle;

    Position() : x(0), y(0), angle() {}
    Position(T x_, T y_, const Angle& angle_) : x(x_), y(y_), angle(angle_) {}

    int deg() const { return angle.toDeg(); }
    double rad() const { return angle.toRad(); }
  };

  using LPosition = Position<long32>;
  using fPosition = Position<float>;
}

#endif
