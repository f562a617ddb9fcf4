/*
 * Exercises integer distances and the rotation of points and poses. Integer results are cut toward
 * zero and limited to the int range, while float positions keep their fraction. Rotating a pose
 * turns its position and adds the angle to its heading without wrapping.
 */
#include "geometry/MathUtils.h"

#include <gtest/gtest.h>
#include <climits>
#include <cmath>

using namespace tolm;

TEST(Distance, TruncatesTheSquareRoot)
{
  struct Case { LPoint a; LPoint b; int expected; };
  const Case cases[] = {
    {{0, 0}, {1, 1}, 1},
    {{0, 0}, {3, 4}, 5},
    {{-3, -4}, {0, 0}, 5},
    {{7, -2}, {7, -2}, 0},
    {{0, 0}, {46340, 0}, 46340},
    {{0, 0}, {32767, 32767}, 46339},  // sum of squares 2147352578, just inside 32 bits
    {{-100, 50}, {200, -350}, 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(distance(c.a, c.b), c.expected)
        << "(" << c.a.x << "," << c.a.y << ")-(" << c.b.x << "," << c.b.y << ")";
  }
}

// From INT_MIN to INT_MAX the difference is 4294967295, so the subtraction itself needs more than
// 32 bits. With that difference on both axes the sum of squares is about 3.7e19, beyond 64 bits as
// well.
TEST(Distance, WideSeparationsAreExactOrClampedNotWrapped)
{
  struct Case { LPoint a; LPoint b; int expected; };
  const Case cases[] = {
    // Beyond a 32-bit sum of squares but still an int: exact.
    {{0, 0}, {100000, 0}, 100000},
    {{0, 0}, {1200000000, 1600000000}, 2000000000},
    {{-1000000000, 0}, {1000000000, 0}, 2000000000},
    // Beyond the int range: clamped.
    {{0, 0}, {1500000000, 2000000000}, INT_MAX},
    {{INT_MIN, 0}, {INT_MAX, 0}, INT_MAX},
    {{INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}, INT_MAX},
    {{0, 0}, {INT_MAX, INT_MAX}, INT_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(distance(c.a, c.b), c.expected)
        << "(" << c.a.x << "," << c.a.y << ")-(" << c.b.x << "," << c.b.y << ")";
  }
}

TEST(Rotate, PointTruncatesTowardZero)
{
  struct Case { LPoint in; Angle angle; LPoint out; };
  const Case cases[] = {
    {{1000, 0}, deg(30), {866, 499}},  // 1000 sin 30 is 499.99999999999994
    {{-1000, 0}, deg(30), {-866, -499}},
    {{1000, 0}, deg(-30), {866, -499}},
    {{0, 1000}, deg(90), {-1000, 0}},
    {{1000, 0}, deg(0), {1000, 0}},
    {{3, 4}, deg(180), {-3, -3}},  // 4 cos(pi) + 3 sin(pi) is a hair above -4
  };
  for (const Case& c : cases) {
    const LPoint r = rotate(c.in, c.angle);
    EXPECT_EQ(r.x, c.out.x) << c.in.x << "," << c.in.y << " by " << c.angle.toRad();
    EXPECT_EQ(r.y, c.out.y) << c.in.x << "," << c.in.y << " by " << c.angle.toRad();
  }
}

TEST(Rotate, PointOutsideTheIntRangeSaturates)
{
  // y comes to about 3.04e9 and is clamped. x is the difference of two nearly equal products, so
  // it truncates to 0.
  const LPoint r = rotate(LPoint(INT_MAX, INT_MAX), deg(45));
  EXPECT_EQ(r.y, INT_MAX);
  EXPECT_EQ(r.x, 0);
}

TEST(Rotate, LongPositionTruncatesAndAddsTheAngleUnwrapped)
{
  const LPosition r = rotate(LPosition(1000, 0, deg(30)), deg(30));
  EXPECT_EQ(r.x, 866);
  EXPECT_EQ(r.y, 499);
  EXPECT_EQ(r.rad(), 1.0471975511965976);
  EXPECT_EQ(r.deg(), 59);

  // The sum stays at 450 degrees and is not reduced to 90.
  const LPosition turned = rotate(LPosition(0, 0, deg(180)), deg(270));
  EXPECT_EQ(turned.rad(), deg(180).toRad() + deg(270).toRad());
}

TEST(Rotate, FloatPositionRoundsToFloat)
{
  const fPosition r = rotate(fPosition(1000.0f, 0.0f, deg(10)), deg(30));
  EXPECT_EQ(r.x, static_cast<float>(1000.0 * std::cos(deg(30).toRad())));
  EXPECT_EQ(r.y, 500.0f);  // rounded up where the integer rotate gives 499
  EXPECT_EQ(r.rad(), deg(10).toRad() + deg(30).toRad());

  const fPosition half = rotate(fPosition(0.5f, 0.25f, Angle()), deg(90));
  // The cosine of 90 degrees is not exactly zero in floating point, so these two comparisons allow
  // a few units in the last place.
  EXPECT_FLOAT_EQ(half.x, -0.25f);
  EXPECT_FLOAT_EQ(half.y, 0.5f);
}
