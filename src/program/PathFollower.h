#ifndef TOLM_PATH_FOLLOWER_H
#define TOLM_PATH_FOLLOWER_H

// Walks a polyline (millimetres) with a wheeled drive, one segment at a time. Each segment's
// target lies on the segment, short of the next corner where a 300 mm turning circle touches it;
// the drive's own controller follows the line through that pose. Progress goes to standard error.

#include <cstdint>
#include <memory>
#include <vector>
#include "geometry/Angle.h"
#include "geometry/Point.h"
#include "geometry/Position.h"

namespace tolm
{
  class Running;

  class PathFollower
  {
  public:
    // Copies the points (consecutive equal points merged); the drive is not owned and must
    // outlive the follower.
    PathFollower(const std::vector<Point<long32>>& points, Running* drive);
    ~PathFollower();
    PathFollower(const PathFollower&) = delete;
    PathFollower& operator=(const PathFollower&) = delete;

    // Sends the next target once the current one is passed; false when the path is done.
    bool update();
    // The target last computed, to re-send after a pose correction.
    Position<long32> currentTarget() const;
    // Restarts at segment index; ignored unless index + 1 is less than the point count.
    void setIndex(std::uint32_t index);
    std::uint32_t index() const;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };

  // The angle at b between a->b and b->c: pi for straight on, positive turning right (clockwise).
  Angle cornerAngle(const Point<long32>& a, const Point<long32>& b, const Point<long32>& c);
  // Signed distance of point from pose along the pose's heading, truncated.
  int distanceAlongHeading(const Point<long32>& point, const Position<long32>& pose);
  Angle directionTo(const Point<long32>& from, const Point<long32>& to);
  // The point 16 mm beyond last on the line from before_last (each offset truncated): appended
  // to the path so that its last segment has a straight-on corner to aim at.
  Point<long32> extraPoint(const Point<long32>& before_last, const Point<long32>& last);
}

#endif
