#include "geometry/MathUtils.h"
#include "geometry/Saturate.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tolm
{
  namespace
  {
    std::uint64_t magnitude(long32 a, long32 b)
    {
      const std::int64_t d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
      return static_cast<std::uint64_t>(d < 0 ? -d : d);
    }
  }

  int distance(const Point<long32>& a, const Point<long32>& b)
  {
    // The sum of squares is formed in 64 bits, so wide separations neither overflow nor wrap;
    // a distance beyond the int range is clamped to INT32_MAX. Within 32-bit range the result
    // is the truncated square root, as before.
    const long32 Max = std::numeric_limits<long32>::max();
    const std::uint64_t dx = magnitude(a.x, b.x);
    const std::uint64_t dy = magnitude(a.y, b.y);
    if (dx > static_cast<std::uint64_t>(Max) || dy > static_cast<std::uint64_t>(Max)) {
      return Max;
    }
    // Both below 2^31: the sum stays below 2^63.
    const std::uint64_t s = dx * dx + dy * dy;
    std::uint64_t r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(s)));
    // The double square root can be one off for sums above 2^53; settle on the integer root.
    while (r > 0 && r * r > s) {
      --r;
    }
    while ((r + 1) * (r + 1) <= s) {
      ++r;
    }
    if (r > static_cast<std::uint64_t>(Max)) {
      return Max;
    }
    return static_cast<int>(r);
  }

  Point<long32> rotate(const Point<long32>& point, const Angle& angle)
  {
    const double a = angle.toRad();
    const double c = std::cos(a);
    const double s = std::sin(a);
    const double x = static_cast<double>(point.x);
    const double y = static_cast<double>(point.y);
    return Point<long32>(truncToLong32(x * c - y * s), truncToLong32(x * s + y * c));
  }

  Position<long32> rotate(const Position<long32>& position, const Angle& angle)
  {
    const Point<long32> turned = rotate(Point<long32>(position.x, position.y), angle);
    return Position<long32>(turned.x, turned.y, rad(position.angle.toRad() + angle.toRad()));
  }

  Position<float> rotate(const Position<float>& position, const Angle& angle)
  {
    // Rounded to float, not truncated: the body model keeps fractional millimetres.
    const double a = angle.toRad();
    const double c = std::cos(a);
    const double s = std::sin(a);
    const double x = static_cast<double>(position.x);
    const double y = static_cast<double>(position.y);
    return Position<float>(static_cast<float>(x * c - y * s), static_cast<float>(x * s + y * c),
                           rad(position.angle.toRad() + angle.toRad()));
  }
}
