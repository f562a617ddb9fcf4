/*
 * Exercises an angle that is stored in radians, from construction and reading back to arithmetic
 * and normalizing. Most comparisons are exact, so the expected expressions have to round in the
 * same order as the code under test. Sums and products may leave the half-turn range; a value is
 * brought back only by calling normalize(), which changes the object in place.
 */
#include "geometry/Angle.h"

#include <gtest/gtest.h>
#include <climits>
#include <cmath>
#include <limits>

using tolm::Angle;
using tolm::deg;
using tolm::rad;

namespace
{
  const double Pi = 3.141592653589793;
}

TEST(Angle, DefaultIsZeroAndDegIsMultipliedBeforeDivided)
{
  EXPECT_EQ(Angle().toRad(), 0.0);
  EXPECT_EQ(deg(30).toRad(), 30 * Pi / 180);
  EXPECT_EQ(deg(-45).toRad(), -45 * Pi / 180);
  EXPECT_EQ(rad(0.25).toRad(), 0.25);
}

// rad(0.5) is about 28.65 degrees and gives 28; rad(-0.5) gives -28, where flooring would give
// -29.
TEST(Angle, ToDegTruncatesTowardZero)
{
  struct Case { Angle angle; int degrees; };
  const Case cases[] = {
    {deg(30), 29},   // 29.999999999999996: truncated, not rounded
    {deg(60), 59},
    {deg(90), 90},
    {deg(-30), -29},
    {deg(0), 0},
    {deg(180), 180},
    {rad(0.5), 28},
    {rad(-0.5), -28},
    {rad(6 * Pi), 1080},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.angle.toDeg(), c.degrees) << c.angle.toRad();
  }
}

TEST(Angle, ToDegOfValuesOutsideTheIntRangeSaturates)
{
  EXPECT_EQ(rad(1e300).toDeg(), INT_MAX);
  EXPECT_EQ(rad(-1e300).toDeg(), INT_MIN);
  // NaN compares false with both int limits, so range checks alone would not catch it.
  EXPECT_EQ(rad(std::numeric_limits<double>::quiet_NaN()).toDeg(), 0);
}

TEST(Angle, ArithmeticActsOnRadiansAndNeverWraps)
{
  EXPECT_EQ((rad(3.0) + rad(3.0)).toRad(), 6.0);
  EXPECT_EQ((rad(1.0) - rad(3.5)).toRad(), -2.5);
  EXPECT_EQ((rad(1.5) * 4.0).toRad(), 6.0);
  EXPECT_EQ((4.0 * rad(1.5)).toRad(), 6.0);

  Angle a = rad(Pi);
  a += rad(Pi);
  a += rad(Pi);
  EXPECT_EQ(a.toRad(), Pi + Pi + Pi);
  a -= rad(Pi / 2);
  EXPECT_EQ(a.toRad(), Pi + Pi + Pi - Pi / 2);
  a *= 2.0;
  EXPECT_EQ(a.toRad(), (Pi + Pi + Pi - Pi / 2) * 2.0);

  Angle b;
  Angle& same = (b = rad(6 * Pi));
  EXPECT_EQ(&same, &b);
  EXPECT_EQ(b.toRad(), 6 * Pi);
}

TEST(Angle, NormalizeWrapsIntoClosedHalfTurnRange)
{
  struct Case { double in; double out; };
  const Case cases[] = {
    {4.0, 4.0 - 2 * Pi},
    {-4.0, -4.0 + 2 * Pi},
    {Pi, Pi},
    {-Pi, -Pi},
    {0.0, 0.0},
    {1.0, 1.0},
  };
  for (const Case& c : cases) {
    Angle a = rad(c.in);
    a.normalize();
    EXPECT_EQ(a.toRad(), c.out) << c.in;
  }

  Angle many = rad(6 * Pi + 0.5);
  many.normalize();
  EXPECT_NEAR(many.toRad(), 0.5, 1e-12);
}

TEST(Angle, NormalizeEndsOnHugeAndNonFiniteValues)
{
  // At 1e300 subtracting 2 * Pi leaves the double unchanged, so a loop that subtracts turns would
  // never end.
  Angle huge = rad(1e300);
  huge.normalize();
  EXPECT_GE(huge.toRad(), -Pi);
  EXPECT_LE(huge.toRad(), Pi);

  Angle inf = rad(std::numeric_limits<double>::infinity());
  inf.normalize();
  EXPECT_TRUE(std::isinf(inf.toRad()));
}
