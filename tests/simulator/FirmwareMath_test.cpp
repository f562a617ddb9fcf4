/*
 * Checks the integer trigonometry and square root against fixed results and against the
 * floating-point library. Angles are counts of 65536 to a turn, and sines are scaled by 32768. The
 * tables pin the exact approximations, including results a precise function would not give, while
 * the sweeps bound the error over a wide range of inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include "simulator/FirmwareMath.h"

using namespace tolm;

namespace
{
  struct TrigCase
  {
    int angle;
    int sine;
    int cosine;
  };

  struct Atan2Case
  {
    int y;
    int x;
    int expected;
  };

  struct SqrtCase
  {
    std::uint32_t value;
    int expected;
  };
}

TEST(FirmwareMath, SineAndCosineFoldTheQuarterTable)
{
  // 100 counts are 100 * 2 * pi / 65536 = 0.009587 rad, whose sine times 32768 is 314.2, giving
  // 314. Adding or taking away a full 65536 leaves the result unchanged.
  const TrigCase cases[] = {
    {0, 0, 32768},
    {100, 314, 32766},
    {65536 + 100, 314, 32766},
    {-65536 + 100, 314, 32766},
    {16384, 32768, 0},
    {32768, 0, -32768},
    {49152, -32768, 0},
    {65536 - 100, -314, 32766},
  };
  for (const TrigCase& c : cases) {
    EXPECT_EQ(fixedSin(c.angle), c.sine) << c.angle;
    EXPECT_EQ(fixedCos(c.angle), c.cosine) << c.angle;
  }
}

TEST(FirmwareMath, SineStaysWithinOneCountOfTheRealSine)
{
  for (int a = 0; a < 65536; a += 7) {
    const double exact = 32768.0 * std::sin(a * 2.0 * 3.141592653589793 / 65536.0);
    ASSERT_LE(std::fabs(fixedSin(a) - exact), 0.5 + 1e-9) << a;
  }
}

TEST(FirmwareMath, AngleDifferenceWrapsIntoSignedHalfTurn)
{
  // 100 - 65500 = -65400, and one turn more gives 136. Half a turn comes out as -32768 in both
  // directions, so results lie in -32768 to 32767.
  EXPECT_EQ(fixedAngleDifference(100, 65500), 136);
  EXPECT_EQ(fixedAngleDifference(65500, 100), -136);
  EXPECT_EQ(fixedAngleDifference(0, 32768), -32768);
  EXPECT_EQ(fixedAngleDifference(32768, 0), -32768);
  EXPECT_EQ(fixedAngleDifference(32767, 0), 32767);
  EXPECT_EQ(fixedAngleDifference(5 * 65536 + 10, 0), 10);
  // Extreme host-written targets do not overflow.
  EXPECT_EQ(fixedAngleDifference(INT32_MAX, INT32_MIN), -1);
  EXPECT_EQ(fixedAngleDifference(INT32_MIN, 0), 0);
}

TEST(FirmwareMath, Atan2GivesTheControllersOctantResults)
{
  // Equal y and x give 8160 = 255 * 32, not the exact 8192, and (-1, 1000) gives a full 65536, so
  // a caller cannot assume a result below one turn. For (500, 866) the exact 5461 is cut to 5440 =
  // 170 * 32.
  const Atan2Case cases[] = {
    {0, 0, 0},
    {0, 1000, 0},
    {1000, 1000, 8160},
    {1000, 0, 16384},
    {0, -1000, 32768},
    {-1000, 0, 49152},
    {-1, 1000, 65536},
    {500, 866, 5440},
    {-500, -866, 38208},
    {300, -100, 19712},
  };
  for (const Atan2Case& c : cases) {
    EXPECT_EQ(fixedAtan2(c.y, c.x), c.expected) << c.y << ", " << c.x;
  }
}

TEST(FirmwareMath, Atan2TracksTheRealAngleAllAround)
{
  // The table lookup truncates to steps of 32, so the result lies at most one step below.
  for (int deg10 = 0; deg10 < 3600; deg10 += 7) {
    const double a = deg10 / 10.0 * 3.141592653589793 / 180.0;
    const int y = static_cast<int>(std::lround(10000.0 * std::sin(a)));
    const int x = static_cast<int>(std::lround(10000.0 * std::cos(a)));
    double exact = std::atan2(y, x) * 65536.0 / (2.0 * 3.141592653589793);
    if (exact < 0) {
      exact += 65536.0;
    }
    const int got = fixedAtan2(y, x);
    double diff = got - exact;
    // Near the positive x axis one value may be close to 0 and the other close to 65536; taking
    // the short way round keeps that from counting as a huge error.
    if (diff > 32768) {
      diff -= 65536;
    } else if (diff < -32768) {
      diff += 65536;
    }
    ASSERT_LE(std::fabs(diff), 33.0) << deg10;
  }
}

TEST(FirmwareMath, AtanOfRatioNeverReturnsTheLastTableEntry)
{
  EXPECT_EQ(atanOfRatio(1, 1, 0), 255 * 32);
  EXPECT_EQ(atanOfRatio(5, 0, 100), 100);
  EXPECT_EQ(atanOfRatio(0, 5, -16384), 16384);
  // A product that wraps 32 bits or a quotient past 16 bits is still looked up safely.
  EXPECT_GE(atanOfRatio(INT32_MAX, 1, 0), 0);
  EXPECT_LE(atanOfRatio(INT32_MIN, -1, 0), 255 * 32);
}

TEST(FirmwareMath, SqrtGivesTheControllersApproximation)
{
  // Small inputs can come out a whole unit low, as 4 gives 1 and 81 gives 8, and large ones
  // slightly high, as 16777216 gives 4097 for an exact 4096.
  const SqrtCase cases[] = {
    {0, 0}, {1, 1}, {2, 1}, {4, 1}, {5, 2}, {9, 3}, {81, 8}, {100, 10}, {600, 24},
    {10000, 100}, {90000, 300}, {131072, 362}, {1000000, 1000}, {16777216, 4097},
    {1073741824, 32776},
  };
  for (const SqrtCase& c : cases) {
    EXPECT_EQ(fixedSqrt(c.value), c.expected) << c.value;
  }
}

TEST(FirmwareMath, SqrtOfLargeValuesIsCloseAndBounded)
{
  // v is 64 bits wide so that it can pass 0xFFFFFFFF and end the loop; a 32-bit counter would wrap
  // and the condition would always hold.
  for (std::uint64_t v = 1u << 16; v <= 0xFFFFFFFFu; v = v * 3 + 12345) {
    const double exact = std::sqrt(static_cast<double>(v));
    const int got = fixedSqrt(static_cast<std::uint32_t>(v));
    ASSERT_LE(std::fabs(got - exact), exact * 0.01 + 2.0) << v;
  }
  EXPECT_LE(fixedSqrt(0xFFFFFFFFu), 65536);
  EXPECT_GE(fixedSqrt(0xFFFFFFFFu), 65000);
}
