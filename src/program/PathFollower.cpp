/*
 * Turns a list of points into line targets and feeds them to the drive as it moves. The
 * constructor merges repeats and adds a helper point at the end; the program then calls update()
 * over and over. Each call compares the drive's position with the current target and, once that is
 * passed, steps the index, computes the next target and sends it. The index and first_send hold
 * the whole progress, and setIndex rewinds both.
 */
#include "program/PathFollower.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include "drive/Running.h"
#include "geometry/MathUtils.h"
#include "geometry/Saturate.h"

namespace tolm
{
  namespace
  {
    const double kTurningRadius = 300.0;
    const double kHalf = 0.5;
    const double kPi = 3.141592653589793;
    const double kExtraPointDistance = 16.0;

  }

  Angle cornerAngle(const Point<long32>& a, const Point<long32>& b, const Point<long32>& c)
  {
    // Converted to double before subtracting, since coordinates far apart would overflow 32 bits.
    const double in = std::atan2(static_cast<double>(b.y) - a.y, static_cast<double>(b.x) - a.x);
    const double out = std::atan2(static_cast<double>(c.y) - b.y, static_cast<double>(c.x) - b.x);
    // Heading east and then north, in is 0 and out is pi/2, giving 3pi/2, which wraps to -pi/2: a
    // left turn. Turning back gives 2pi, which wraps to 0.
    double e = kPi - (in - out);
    while (e < -kPi) {
      e += 2.0 * kPi;
    }
    while (e > kPi) {
      e -= 2.0 * kPi;
    }
    return rad(e);
  }

  int distanceAlongHeading(const Point<long32>& point, const Position<long32>& pose)
  {
    const double heading = pose.angle.toRad();
    // Projects the offset onto the heading, so sideways distance does not count: from the origin
    // with heading 0, the point (-5, 100) gives -5.
    const double along = (static_cast<double>(point.x) - pose.x) * std::cos(heading) +
                         (static_cast<double>(point.y) - pose.y) * std::sin(heading);
    return static_cast<int>(truncToLong32(along));
  }

  Angle directionTo(const Point<long32>& from, const Point<long32>& to)
  {
    return rad(std::atan2(static_cast<double>(to.y) - from.y, static_cast<double>(to.x) - from.x));
  }

  Point<long32> extraPoint(const Point<long32>& before_last, const Point<long32>& last)
  {
    const double dir = directionTo(before_last, last).toRad();
    // From (0, 0) to (100, 100) each offset is 11.3, cut to 11, so the result is (111, 111).
    const double x = last.x + std::trunc(std::cos(dir) * kExtraPointDistance);
    const double y = last.y + std::trunc(std::sin(dir) * kExtraPointDistance);
    return Point<long32>(truncToLong32(x), truncToLong32(y));
  }

  struct PathFollower::pImpl
  {
    // True while the target of the current index is still unsent; update() then sends it without
    // looking at the position.
    bool first_send;
    std::uint32_t index;
    std::vector<Point<long32>> points;
    // Leaves out the helper point: three route points give a count of 3 but four stored points.
    std::uint32_t count;
    Running* drive;
    Position<long32> target;

    pImpl(const std::vector<Point<long32>>& path, Running* drive_)
      : first_send(true), index(0), points(), count(0), drive(drive_), target(0, 0, Angle())
    {
      // A point repeated on the next line (a closed route read again) is one point.
      for (const Point<long32>& p : path) {
        if (points.empty() || points.back() != p) {
          points.push_back(p);
        }
      }
      count = static_cast<std::uint32_t>(points.size());

      if (count >= 2) {
        points.push_back(extraPoint(points[count - 2], points[count - 1]));
      }
    }

    // The target on segment index, short of its far corner by 300 * |cot(phi / 2)|.
    void computeTarget()
    {
      // Needs index + 2 to exist, which update() checks first; the helper point provides it for
      // the last segment.
      const Point<long32>& p0 = points[index];
      const Point<long32>& p1 = points[index + 1];
      const Point<long32>& p2 = points[index + 2];
      const Angle phi = cornerAngle(p0, p1, p2);
      // As phi nears 0 the tangent below grows without bound, so that case keeps this fixed
      // fraction.
      double c = 1.0;
      // A reversal within one degree: aim at the segment's start.
      if (phi.toDeg() != 0) {
        // Consecutive points differ, so the distance is at least 1.
        const int s = distance(p0, p1);
        // The share of the segment to stay short of the corner. For a right angle the tangent is 1
        // in size, so a 1000 mm segment gives about 0.3, or 300 mm; straight on gives about 0.
        c = std::fabs(std::tan((phi.toRad() + kPi) * kHalf) * kTurningRadius / s);
      }
      const double x = p1.x - c * (static_cast<double>(p1.x) - p0.x);
      const double y = p1.y - c * (static_cast<double>(p1.y) - p0.y);
      target = Position<long32>(truncToLong32(x), truncToLong32(y), directionTo(p0, p1));
    }
  };

  PathFollower::PathFollower(const std::vector<Point<long32>>& points, Running* drive)
    : pimpl(new pImpl(points, drive))
  {
  }

  PathFollower::~PathFollower() = default;

  bool PathFollower::update()
  {
    pImpl& p = *pimpl;
    // Nothing can be followed without a drive.
    if (p.drive == nullptr || p.index + 1 >= p.count) {
      return false;
    }
    if (!p.first_send) {
      const Position<long32> pose = p.drive->position();
      // The result is truncated, so a drive less than 1 mm short of the target already counts as
      // past it.
      if (distanceAlongHeading(Point<long32>(pose.x, pose.y), p.target) < 0) {
        return true;
      }
      std::fprintf(stderr, "(%ld, %ld, %d), ", static_cast<long>(pose.x),
                   static_cast<long>(pose.y), pose.angle.toDeg());
      // With a count of 3 the index goes 0, 1, 2; at 2 no new target is computed, and the next
      // call returns false.
      ++p.index;
    }
    p.first_send = false;

    if (static_cast<size_t>(p.index) + 2 < p.points.size()) {
      p.computeTarget();
      std::fprintf(stderr, "[%ld, %ld, %d], ", static_cast<long>(p.target.x),
                   static_cast<long>(p.target.y), p.target.angle.toDeg());
    }
    // After the last target is passed it is sent once more.
    p.drive->followLine(p.target, nullptr);
    return true;
  }

  Position<long32> PathFollower::currentTarget() const
  {
    // Before the first update() this is the origin, and after setIndex it is still the old target
    // until update() runs.
    return pimpl->target;
  }

  void PathFollower::setIndex(std::uint32_t index)
  {
    // Widened to 64 bits so that the largest index cannot wrap to 0 and pass. With a count of 3, 0
    // and 1 are accepted.
    if (static_cast<std::uint64_t>(index) + 1 < pimpl->count) {
      pimpl->index = index;
      pimpl->first_send = true;
    }
  }

  std::uint32_t PathFollower::index() const
  {
    return pimpl->index;
  }
}
