#ifndef TOLM_POLE_H
#define TOLM_POLE_H

// A cylindrical pole: centre x, y and radius, all in millimetres (32-bit).
// Known poles come from the pole file with radius 300; detected poles carry the fitted radius.

#include "geometry/Point.h"

namespace tolm
{
  struct Pole
  {
    long32 x;
    long32 y;
    long32 radius;

    Pole() : x(0), y(0), radius(0) {}
    Pole(long32 x_, long32 y_, long32 radius_) : x(x_), y(y_), radius(radius_) {}
  };
}

#endif
