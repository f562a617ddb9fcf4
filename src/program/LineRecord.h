#ifndef TOLM_LINE_RECORD_H
#define TOLM_LINE_RECORD_H

// A line segment read from a line file: start point (millimetres), direction from the start
// toward the end, and length in whole millimetres (truncated, as distance gives it).

#include "geometry/Angle.h"
#include "geometry/Point.h"

namespace tolm
{
  struct LineRecord
  {
    Point<long32> start;
    Angle direction;
    long32 length;

    LineRecord() : start(), direction(), length(0) {}
    LineRecord(const Point<long32>& start_, const Angle& direction_, long32 length_)
      : start(start_), direction(direction_), length(length_)
    {
    }
  };
}

#endif
