#include "geometry/Angle.h"

#include <climits>
#include <cmath>

namespace tolm
{
  namespace
  {
    const double Pi = 3.141592653589793;

    // Above this many radians the stepwise wrap would take millions of steps (or never end
    // once 2 pi is below the value's precision), so the remainder is taken first.
    const double StepwiseWrapLimit = 2.0 * Pi * 1048576.0;
  }

  Angle::Angle() : radians_(0.0)
  {
  }

  Angle& Angle::operator+=(const Angle& rhs)
  {
    radians_ += rhs.radians_;
    return *this;
  }

  Angle Angle::operator+(const Angle& rhs) const
  {
    Angle result(*this);
    result += rhs;
    return result;
  }

  Angle& Angle::operator-=(const Angle& rhs)
  {
    radians_ -= rhs.radians_;
    return *this;
  }

  Angle Angle::operator-(const Angle& rhs) const
  {
    Angle result(*this);
    result -= rhs;
    return result;
  }

  Angle& Angle::operator*=(double factor)
  {
    radians_ *= factor;
    return *this;
  }

  Angle Angle::operator*(double factor) const
  {
    Angle result(*this);
    result *= factor;
    return result;
  }

  void Angle::normalize()
  {
    if (!std::isfinite(radians_)) {
      return;
    }
    if (std::fabs(radians_) > StepwiseWrapLimit) {
      radians_ = std::fmod(radians_, 2.0 * Pi);
    }
    while (radians_ < -Pi) {
      radians_ += 2.0 * Pi;
    }
    while (radians_ > Pi) {
      radians_ -= 2.0 * Pi;
    }
  }

  int Angle::toDeg() const
  {
    // Truncates, never rounds: deg(30) comes back as 29, and callers compare these values.
    const double degrees = 180.0 * radians_ / Pi;
    if (std::isnan(degrees)) {
      return 0;
    }
    if (degrees >= static_cast<double>(INT_MAX)) {
      return INT_MAX;
    }
    if (degrees <= static_cast<double>(INT_MIN)) {
      return INT_MIN;
    }
    return static_cast<int>(degrees);
  }

  double Angle::toRad() const
  {
    return radians_;
  }

  Angle operator*(double factor, const Angle& angle)
  {
    return angle * factor;
  }

  Angle rad(double radians)
  {
    Angle angle;
    angle.radians_ = radians;
    return angle;
  }

  Angle deg(int degrees)
  {
    // Multiplication first, then the division: the exact double matters to toDeg.
    return rad(degrees * Pi / 180.0);
  }
}
