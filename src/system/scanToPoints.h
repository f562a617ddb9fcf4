#ifndef TOLM_SCAN_TO_POINTS_H
#define TOLM_SCAN_TO_POINTS_H

#include <vector>
#include "geometry/Point.h"
#include "geometry/Position.h"

namespace tolm
{
  class RangeFinder;

  // Appends one point per reading strictly between the sensor's min and max, seen from pose.
  void scanToPoints(std::vector<Point<long32>>& points, const RangeFinder& sensor,
                    const std::vector<long32>& scan, const Position<long32>& pose);
}

#endif
