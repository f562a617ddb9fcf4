#ifndef TOLM_POINT3D_H
#define TOLM_POINT3D_H

// A point in space in whole millimetres (32-bit signed).

#include "geometry/Point.h"

namespace tolm
{
  template <class T>
  class Point3d
  {
  public:
    T x;
    T y;
    T z;

    Point3d() : x(0), y(0), z(0) {}
    Point3d(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
  };

  using LPoint3d = Point3d<long32>;
}

#endif
