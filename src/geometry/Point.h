#ifndef TOLM_POINT_H
#define TOLM_POINT_H

// A point of the plane. Point<long> holds whole millimetres in 32-bit signed integers.

#include <cstdint>

namespace tolm
{
  // The system's "long" for lengths, coordinates and times is 32 bits wide.
  using long32 = std::int32_t;

  template <class T>
  class Point
  {
  public:
    T x;
    T y;

    Point() : x(0), y(0) {}
    Point(T x_, T y_) : x(x_), y(y_) {}
  };

  template <class T>
  bool operator==(const Point<T>& a, const Point<T>& b) { return a.x == b.x && a.y == b.y; }
  template <class T>
  bool operator!=(const Point<T>& a, const Point<T>& b) { return !(a == b); }

  // Point<long> in the system's sense: 32-bit millimetres.
  using LPoint = Point<long32>;
  using fPoint = Point<double>;
}

#endif
