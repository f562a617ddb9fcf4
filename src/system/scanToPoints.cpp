#include "system/scanToPoints.h"

#include <cmath>
#include <limits>
#include "range_finder/RangeFinder.h"
#include "geometry/Saturate.h"

namespace tolm
{

  void scanToPoints(std::vector<Point<long32>>& points, const RangeFinder& sensor,
                    const std::vector<long32>& scan, const Position<long32>& pose)
  {
    const long32 min_distance = sensor.minDistance();
    const long32 max_distance = sensor.maxDistance();
    const double heading = pose.angle.toRad();

    const size_t n = scan.size();
    for (size_t i = 0; i < n; ++i) {
      const long32 d = scan[i];
      // Readings equal to either bound are error codes or "nothing hit": skipped.
      if (d <= min_distance || d >= max_distance) {
        continue;
      }
      const double a = sensor.index2rad(static_cast<int>(i)) + heading;
      // Each product is truncated before it is added to the pose.
      const double dx = std::trunc(std::cos(a) * d);
      const double dy = std::trunc(std::sin(a) * d);
      points.push_back(Point<long32>(truncToLong32(pose.x + dx), truncToLong32(pose.y + dy)));
    }
  }
}
