#ifndef TOLM_POLE_DETECTION_H
#define TOLM_POLE_DETECTION_H

// Finds cylindrical poles in one laser scan and pairs them with the known poles.
// A scan holds one distance (millimetres) per sensor step; a scan group is a Point<long32> used as
// the inclusive index pair (x = first, y = last). Nothing here keeps state between calls.

#include <map>
#include <utility>
#include <vector>
#include "geometry/Angle.h"
#include "geometry/Point.h"
#include "geometry/Position.h"
#include "program/Pole.h"

namespace tolm
{
  class RangeFinder;

  // Appends the runs of at least 3 neighbouring readings that lie strictly between the sensor's
  // limits and change by at most max_jump from one reading to the next. Nothing for a scan
  // shorter than 3 readings; the first and last readings are never tested.
  void splitScanGroups(std::vector<Point<long32>>& groups, const RangeFinder& sensor,
                       const std::vector<long32>& scan, int max_jump);

  // Appends one pole per group that stands out from both neighbours and whose chord is at most
  // twice max_half_chord, in the frame of pose (the sensor's pose). A bound of -1 stands for the
  // sensor's own minimum or maximum distance. A group touching either end of the scan has no
  // neighbour there and is dropped: it may be cut by the edge of the field of view.
  void detectPoles(std::vector<Pole>& poles, const RangeFinder& sensor,
                   const std::vector<long32>& scan, const std::vector<Point<long32>>& groups,
                   const Position<long32>& pose, int max_half_chord, long32 lower_bound,
                   long32 upper_bound);

  // For each known pole in order, the first detected pole at most 299 mm away: known -> detected.
  void matchPoles(std::map<int, int>& matches, const std::vector<Pole>& known,
                  const std::vector<Pole>& detected);

  // a - b, brought within +-180 whole degrees (truncated, so up to but not including 181 stays).
  Angle angleDifference(const Angle& a, const Angle& b);

  // Building blocks of the functions above.
  void pushRange(std::vector<Point<long32>>& groups, long32 first, long32 last);
  // (minimum, maximum) with -1 replaced by the sensor's own value.
  std::pair<long32, long32> resolveDistanceRange(long32 lower_bound, long32 upper_bound,
                                                 const RangeFinder& sensor);
  // Edge test of one end of a group; false when either index lies outside the scan.
  bool isPoleEdge(int index, int neighbour, const std::vector<long32>& scan,
                  const std::pair<long32, long32>& bounds, long32 smallest_valid);
  // Fits a pole to a group in the sensor's frame; false when the group is too wide or does not
  // lie within the scan.
  bool fitPole(Pole& pole, const RangeFinder& sensor, const std::vector<long32>& scan,
               const Point<long32>& group, int max_half_chord);
  // Integer mean (truncated) of the points; (0, 0) for none.
  Point<long32> centroid(const std::vector<Point<long32>>& points);
  // The point length millimetres along direction (radians), each coordinate truncated.
  Point<long32> polarToPoint(long32 length, double direction);
}

#endif
