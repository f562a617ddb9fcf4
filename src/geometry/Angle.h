#ifndef TOLM_ANGLE_H
#define TOLM_ANGLE_H

// An angle held as radians in one double. Never wrapped implicitly: sums keep whole turns.
// Whole degrees (toDeg) truncate toward zero, so deg(30).toDeg() is 29.

namespace tolm
{
  class Angle
  {
  public:
    Angle();
    Angle(const Angle& rhs) = default;
    Angle& operator=(const Angle& rhs) = default;

    Angle& operator+=(const Angle& rhs);
    Angle operator+(const Angle& rhs) const;
    Angle& operator-=(const Angle& rhs);
    Angle operator-(const Angle& rhs) const;
    Angle& operator*=(double factor);
    Angle operator*(double factor) const;

    // Wraps into [-pi, pi]; both ends stay as they are.
    void normalize();
    // Whole degrees, truncated toward zero.
    int toDeg() const;
    double toRad() const;

    friend Angle rad(double radians);

  private:
    double radians_;
  };

  Angle operator*(double factor, const Angle& angle);
  Angle rad(double radians);
  Angle deg(int degrees);
}

#endif
