#include "program/PoleDetection.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include "geometry/MathUtils.h"
#include "range_finder/RangeFinder.h"
#include "geometry/Saturate.h"

namespace tolm
{
  namespace
  {
    const int kMinimumRun = 3;
    const std::int64_t kEdgeJump = 599;
    const int kMatchDistance = 299;
    const long32 kUseSensorLimit = -1;
    const double kPi = 3.141592653589793;

    bool insideScan(std::int64_t index, const std::vector<long32>& scan)
    {
      return index >= 0 && index < static_cast<std::int64_t>(scan.size());
    }
  }

  void pushRange(std::vector<Point<long32>>& groups, long32 first, long32 last)
  {
    groups.push_back(Point<long32>(first, last));
  }

  void splitScanGroups(std::vector<Point<long32>>& groups, const RangeFinder& sensor,
                       const std::vector<long32>& scan, int max_jump)
  {
    if (scan.size() < static_cast<size_t>(kMinimumRun)) {
      return;
    }
    const std::int64_t min = sensor.minDistance();
    const std::int64_t max = sensor.maxDistance();
    const std::int64_t last = static_cast<std::int64_t>(scan.size()) - 1;

    // previous starts at the value 0, not at the first reading: the first run opens only when
    // the reading at index 1 is within max_jump of 0.
    std::int64_t first = 0;
    std::int64_t previous = 0;
    for (std::int64_t i = 1; i < last; ++i) {
      const std::int64_t v = scan[static_cast<size_t>(i)];
      const bool breaks = v <= min || v >= max || std::llabs(v - previous) > max_jump;
      if (breaks) {
        if (i - first >= kMinimumRun) {
          pushRange(groups, static_cast<long32>(first), static_cast<long32>(i - 1));
        }
        first = i;
      }
      previous = v;
    }
    // The last reading joins the final run untested.
    if (last - first >= kMinimumRun - 1) {
      pushRange(groups, static_cast<long32>(first), static_cast<long32>(last));
    }
  }

  std::pair<long32, long32> resolveDistanceRange(long32 lower_bound, long32 upper_bound,
                                                 const RangeFinder& sensor)
  {
    const long32 lower = (lower_bound == kUseSensorLimit) ? sensor.minDistance() : lower_bound;
    const long32 upper = (upper_bound == kUseSensorLimit) ? sensor.maxDistance() : upper_bound;
    return std::make_pair(lower, upper);
  }

  bool isPoleEdge(int index, int neighbour, const std::vector<long32>& scan,
                  const std::pair<long32, long32>& bounds, long32 smallest_valid)
  {
    // A missing neighbour (an end of the scan) is not an edge: the run may go on beyond the
    // field of view, so its width and centre are unknown.
    if (!insideScan(index, scan) || !insideScan(neighbour, scan)) {
      return false;
    }
    const std::int64_t v = scan[static_cast<size_t>(index)];
    const std::int64_t n = scan[static_cast<size_t>(neighbour)];
    // Inclusive bounds here, unlike the strict limits of the split.
    if (v < bounds.first || v > bounds.second) {
      return false;
    }
    // A neighbour that measured nothing counts as infinitely far.
    if (n < smallest_valid) {
      return true;
    }
    return std::llabs(v - n) > kEdgeJump;
  }

  Point<long32> polarToPoint(long32 length, double direction)
  {
    return Point<long32>(truncToLong32(length * std::cos(direction)),
                         truncToLong32(length * std::sin(direction)));
  }

  Point<long32> centroid(const std::vector<Point<long32>>& points)
  {
    if (points.empty()) {
      return Point<long32>(0, 0);
    }
    std::int64_t sum_x = 0;
    std::int64_t sum_y = 0;
    for (const Point<long32>& p : points) {
      sum_x += p.x;
      sum_y += p.y;
    }
    const std::int64_t n = static_cast<std::int64_t>(points.size());
    return Point<long32>(static_cast<long32>(sum_x / n), static_cast<long32>(sum_y / n));
  }

  bool fitPole(Pole& pole, const RangeFinder& sensor, const std::vector<long32>& scan,
               const Point<long32>& group, int max_half_chord)
  {
    const int first = group.x;
    const int last = group.y;
    if (!insideScan(first, scan) || !insideScan(last, scan) || last < first) {
      return false;
    }
    const Point<long32> a = polarToPoint(scan[static_cast<size_t>(first)], sensor.index2rad(first));
    const Point<long32> b = polarToPoint(scan[static_cast<size_t>(last)], sensor.index2rad(last));

    // With 400, a chord of 801 mm still passes (801 / 2 is 400) and 802 mm does not.
    const int chord = distance(a, b);
    if (chord / 2 > max_half_chord) {
      return false;
    }
    const long32 radius = clampToLong32((2 * static_cast<std::int64_t>(chord)) / 3);

    // The inner readings are pushed out by the radius toward the pole's axis. The reading at
    // last - 1 is left out, so a group of 3 is fitted from its two end points alone.
    std::vector<Point<long32>> points;
    points.reserve(static_cast<size_t>(last - first) + 1);
    points.push_back(a);
    points.push_back(b);
    for (int i = first + 1; i <= last - 2; ++i) {
      const long32 pushed = clampToLong32(static_cast<std::int64_t>(scan[static_cast<size_t>(i)]) + radius);
      points.push_back(polarToPoint(pushed, sensor.index2rad(i)));
    }
    const Point<long32> centre = centroid(points);
    pole = Pole(centre.x, centre.y, radius);
    return true;
  }

  void detectPoles(std::vector<Pole>& poles, const RangeFinder& sensor,
                   const std::vector<long32>& scan, const std::vector<Point<long32>>& groups,
                   const Position<long32>& pose, int max_half_chord, long32 lower_bound,
                   long32 upper_bound)
  {
    const std::pair<long32, long32> bounds = resolveDistanceRange(lower_bound, upper_bound, sensor);
    const long32 smallest_valid = sensor.minDistance();
    const std::int64_t size = static_cast<std::int64_t>(scan.size());

    for (const Point<long32>& group : groups) {
      // Both neighbours must lie inside the scan (this also keeps first - 1 and last + 1 from
      // overflowing for a nonsense group).
      if (group.x < 1 || group.y < group.x || static_cast<std::int64_t>(group.y) + 1 >= size) {
        continue;
      }
      if (!isPoleEdge(group.x, group.x - 1, scan, bounds, smallest_valid)) {
        continue;
      }
      if (!isPoleEdge(group.y, group.y + 1, scan, bounds, smallest_valid)) {
        continue;
      }
      Pole pole;
      if (!fitPole(pole, sensor, scan, group, max_half_chord)) {
        continue;
      }
      // Sensor frame to the pose's frame: rotate (truncating), then translate. The sums wrap
      // as 32-bit values would.
      const Point<long32> turned = rotate(Point<long32>(pole.x, pole.y), pose.angle);
      pole.x = static_cast<long32>(static_cast<std::int64_t>(turned.x) + pose.x);
      pole.y = static_cast<long32>(static_cast<std::int64_t>(turned.y) + pose.y);
      poles.push_back(pole);
    }
  }

  void matchPoles(std::map<int, int>& matches, const std::vector<Pole>& known,
                  const std::vector<Pole>& detected)
  {
    for (size_t i = 0; i < known.size(); ++i) {
      const Point<long32> k(known[i].x, known[i].y);
      for (size_t j = 0; j < detected.size(); ++j) {
        if (distance(k, Point<long32>(detected[j].x, detected[j].y)) <= kMatchDistance) {
          matches[static_cast<int>(i)] = static_cast<int>(j);
          break;
        }
      }
    }
  }

  Angle angleDifference(const Angle& a, const Angle& b)
  {
    Angle r = a - b;
    const double radians = r.toRad();
    if (!std::isfinite(radians)) {
      return r;
    }
    // Whole degrees of a huge angle would not fit an int, and the loops below would never end.
    const double kFarBeyondAnyTurn = 1.0e6;
    if (std::fabs(radians) > kFarBeyondAnyTurn) {
      r = rad(std::remainder(radians, 2.0 * kPi));
    }
    // The tests are on truncated whole degrees, so up to but not including 181 stays.
    while (r.toDeg() > 180) {
      r -= deg(360);
    }
    while (r.toDeg() < -180) {
      r += deg(360);
    }
    return r;
  }
}
