#ifndef TOLM_RECT_H
#define TOLM_RECT_H

// A rectangle: corner (x, y), width and height.

#include "geometry/Point.h"

namespace tolm
{
  template <class T>
  class Rect
  {
  public:
    T x;
    T y;
    T w;
    T h;

    Rect() : x(0), y(0), w(0), h(0) {}
    Rect(T x_, T y_, T w_, T h_) : x(x_), y(y_), w(w_), h(h_) {}
  };

  using LRect = Rect<long32>;
  using fRect = Rect<double>;
}

#endif
