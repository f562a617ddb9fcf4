/*
 * Follows a range scan through pole detection step by step, and then checks pole matching and
 * angle differences. Splitting turns the scan into groups held as points, with the first index in
 * x and the last in y. Detection drops groups that lack a pole edge on either side, fits a circle
 * to the rest and moves it into the frame of the pose. Matching pairs known with detected poles by
 * index. The fake sensor supplies just distance limits and step directions, so tests can place the
 * readings exactly. Coordinates and lengths are whole numbers, truncated toward zero, which
 * decides many of the expected values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>
#include "geometry/Angle.h"
#include "program/PoleDetection.h"
#include "range_finder/RangeFinder.h"

using tolm::Angle;
using tolm::long32;
using tolm::LPoint;
using tolm::LPosition;
using tolm::Pole;

namespace
{
  // A range finder that only knows its limits and the direction of each step: a table of
  // directions, and step * 0.01 rad for indices not in the table.
  class FakeRangeFinder : public tolm::RangeFinder
  {
  public:
    FakeRangeFinder(long32 min, long32 max) : min_(min), max_(max) {}

    // Set by a test for the indices whose direction matters; the others keep the default spacing.
    std::map<int, double> directions;

    const char* what() override { return "no error."; }
    bool connect(const char*, long32) override { return true; }
    void disconnect() override {}
    bool isConnected() override { return true; }
    void setConnection(tolm::Connection*) override {}
    tolm::Connection* connection() override { return nullptr; }
    int scanMsec() const override { return 25; }
    long32 minDistance() const override { return min_; }
    long32 maxDistance() const override { return max_; }
    int maxScanLines() const override { return 1081; }
    void setCaptureTimes(unsigned) override {}
    void setCaptureRange(int, int) override {}
    void requestData() override {}
    bool receiveData(std::vector<long32>&, long32*) override { return false; }
    int rad2index(double radian) const override { return static_cast<int>(radian / 0.01); }
    double index2rad(int index) const override
    {
      // find() is used because operator[] would insert a direction of 0 for an unknown index, and
      // cannot be called in a const method.
      const auto it = directions.find(index);
      return it != directions.end() ? it->second : index * 0.01;
    }

  private:
    long32 min_;
    long32 max_;
  };

  // The limits 20 and 5600 belong to the fake sensor, and a reading equal to either one breaks a
  // run. The default jump of 100 is the largest step between neighbours that keeps a run together.
  std::vector<LPoint> groupsOf(const std::vector<long32>& scan, int max_jump = 100)
  {
    FakeRangeFinder sensor(20, 5600);
    std::vector<LPoint> groups;
    tolm::splitScanGroups(groups, sensor, scan, max_jump);
    return groups;
  }

  // Writes a group as (first index, last index), both inclusive.
  std::string text(const std::vector<LPoint>& groups)
  {
    std::string out;
    for (const LPoint& g : groups) {
      out += "(" + std::to_string(g.x) + ", " + std::to_string(g.y) + ")";
    }
    return out;
  }

  // Lowest and highest distance accepted for the end reading of a group, both inclusive.
  const std::pair<long32, long32> kBounds(20, 5600);
}

TEST(SplitScanGroups, CutsRunsAsTheTableSays)
{
  struct Case
  {
    const char* what;
    std::vector<long32> scan;
    std::string groups;
  };
  // A break at index i closes the run at i - 1 and opens the next one at i. In the worked example
  // index 2 breaks through the jump from 0 to 1000 and index 6 through its 0, which leaves (2, 5).
  // Runs of fewer than three indices are dropped. In the last case 5600 breaks at index 3, so the
  // lone index 2 is dropped and the new run is (3, 5).
  const Case cases[] = {
    {"worked example", {0, 0, 1000, 1010, 1020, 1030, 0, 0}, "(2, 5)"},
    {"final run takes the untested last reading", {0, 0, 1000, 1010, 1020}, "(2, 4)"},
    {"run of 3 indices", {0, 0, 1000, 1010, 1020, 0, 0}, "(2, 4)"},
    {"run of 2 indices", {0, 0, 1000, 1010, 0, 0}, ""},
    {"empty scan", {}, ""},
    {"one reading", {1000}, ""},
    {"two readings", {1000, 1000}, ""},
    {"jump of 100 keeps the run", {0, 0, 1000, 1010, 1020, 1120, 1130, 1140, 0, 0}, "(2, 7)"},
    {"jump of 101 breaks it", {0, 0, 1000, 1010, 1020, 1121, 1131, 1141, 0, 0}, "(2, 4)(5, 7)"},
    {"index 1 near 0 and above min joins index 0", {50, 60, 70, 80, 0, 0}, "(0, 3)"},
    {"index 1 at the minimum breaks", {50, 20, 30, 40, 0, 0}, "(1, 3)"},
    {"index 1 is compared with 0, not with index 0", {1000, 1010, 1020, 1030, 0, 0}, "(1, 3)"},
    {"index 0 itself is never tested", {1000, 60, 70, 80, 0, 0}, "(0, 3)"},
    {"a reading at the maximum breaks but opens the next run",
     {0, 0, 5590, 5600, 5590, 5580, 0, 0}, "(3, 5)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(groupsOf(c.scan)), c.groups) << c.what;
  }
}

TEST(SplitScanGroups, AppendsToTheList)
{
  FakeRangeFinder sensor(20, 5600);
  // The earlier entry is not a group of this scan; it has to survive in front of the new one.
  std::vector<LPoint> groups{LPoint(7, 9)};
  tolm::splitScanGroups(groups, sensor, {0, 0, 1000, 1010, 1020, 1030, 0, 0}, 100);
  EXPECT_EQ(text(groups), "(7, 9)(2, 5)");
}

TEST(PoleEdge, DifferenceAndBounds)
{
  struct Case
  {
    const char* what;
    long32 end;
    long32 neighbour;
    bool edge;
  };
  // Two conditions make an edge: a difference of at least 600 either way, or a neighbour below the
  // minimum of 20, which counts as no measurement. So 300 next to 0 is an edge although they
  // differ by 300, while 300 next to 20 is not. The end reading has to lie within the bounds in
  // both cases.
  const Case cases[] = {
    {"599 farther is no edge", 1000, 1599, false},
    {"600 farther is an edge", 1000, 1600, true},
    {"599 nearer is no edge", 1000, 401, false},
    {"600 nearer is an edge", 1000, 400, true},
    {"neighbour below the minimum always", 1000, 19, true},
    {"neighbour of 0 always", 300, 0, true},
    {"neighbour at the minimum is a measurement", 300, 20, false},
    {"end at the minimum passes (inclusive)", 20, 0, true},
    {"end at the maximum passes (inclusive)", 5600, 0, true},
    {"end below the minimum fails", 19, 0, false},
    {"end above the maximum fails", 5601, 0, false},
  };
  for (const Case& c : cases) {
    // The neighbour is at index 0 and the end at index 1, matching the index arguments of the
    // call.
    const std::vector<long32> scan{c.neighbour, c.end};
    EXPECT_EQ(tolm::isPoleEdge(1, 0, scan, kBounds, 20), c.edge) << c.what;
  }
}

TEST(PoleEdge, NeverReadsOutsideTheScan)
{
  const std::vector<long32> scan{1000, 1000, 1000};
  // The calls cover a neighbour before the scan, one after it, both indices outside and an empty
  // scan. The answer is no edge in these cases.
  EXPECT_FALSE(tolm::isPoleEdge(0, -1, scan, kBounds, 20));
  EXPECT_FALSE(tolm::isPoleEdge(2, 3, scan, kBounds, 20));
  EXPECT_FALSE(tolm::isPoleEdge(5, 4, scan, kBounds, 20));
  EXPECT_FALSE(tolm::isPoleEdge(0, 1, {}, kBounds, 20));
}

TEST(PoleDetection, ResolvesMinusOneToTheSensorsLimits)
{
  FakeRangeFinder sensor(20, 5600);
  // -1 stands for the sensor's own limit, and the two bounds are resolved independently.
  EXPECT_EQ(tolm::resolveDistanceRange(-1, -1, sensor), std::make_pair(20, 5600));
  EXPECT_EQ(tolm::resolveDistanceRange(100, -1, sensor), std::make_pair(100, 5600));
  EXPECT_EQ(tolm::resolveDistanceRange(-1, 3000, sensor), std::make_pair(20, 3000));
  EXPECT_EQ(tolm::resolveDistanceRange(100, 3000, sensor), std::make_pair(100, 3000));
}

TEST(PoleDetection, PolarPointsAndCentroidTruncateTowardZero)
{
  const double pi = 3.141592653589793;
  const LPoint up = tolm::polarToPoint(1000, pi / 6);
  EXPECT_EQ(up.x, 866);
  EXPECT_EQ(up.y, 499);  // 499.99999999999994
  const LPoint down = tolm::polarToPoint(1000, -pi / 6);
  // Truncation goes toward zero, so the value just above -500 becomes -499; rounding down would
  // give -500.
  EXPECT_EQ(down.y, -499);
  const LPoint back = tolm::polarToPoint(1000, pi);
  EXPECT_EQ(back.x, -1000);
  EXPECT_EQ(back.y, 0);

  // The sums are 3 and -3 for two points, and the halves 1.5 and -1.5 lose their fraction toward
  // zero.
  const LPoint positive = tolm::centroid({LPoint(1, 1), LPoint(2, 2)});
  EXPECT_EQ(positive.x, 1);
  EXPECT_EQ(positive.y, 1);
  const LPoint negative = tolm::centroid({LPoint(-1, -1), LPoint(-2, -2)});
  EXPECT_EQ(negative.x, -1);
  EXPECT_EQ(negative.y, -1);
  // Without points the result is (0, 0), so there is no division by a count of 0.
  const LPoint none = tolm::centroid({});
  EXPECT_EQ(none.x, 0);
  EXPECT_EQ(none.y, 0);
}

// Ends of a group at the directions 0 and pi/2: the end points are (d1, 0) and (0, d2), so the
// chord is sqrt(d1^2 + d2^2) truncated.
class PoleFit : public ::testing::Test
{
protected:
  PoleFit() : sensor(20, 5600)
  {
    // The middle direction is neither end's, so a fit that used the middle reading would give a
    // different centre.
    sensor.directions[1] = 0.0;
    sensor.directions[2] = 0.7;
    sensor.directions[3] = 1.5707963267948966;
  }

  // Builds five readings with the group at indices 1 to 3 and a largest half chord of 400. The
  // middle reading is the mean of the two ends.
  bool fit(long32 d1, long32 d2, Pole& pole)
  {
    const std::vector<long32> scan{0, d1, (d1 + d2) / 2, d2, 0};
    return tolm::fitPole(pole, sensor, scan, LPoint(1, 3), 400);
  }

  FakeRangeFinder sensor;
};

TEST_F(PoleFit, ChordOf801PassesAnd802DoesNot)
{
  Pole pole;
  // 567 * sqrt(2) = 801.9 is truncated to 801, and halving in whole numbers gives 400, which is
  // still allowed. One millimetre more on one side gives 802 and a half chord of 401.
  ASSERT_TRUE(fit(567, 567, pole));  // chord 801, half chord 400
  EXPECT_EQ(pole.radius, 534);       // 2 * 801 / 3
  EXPECT_FALSE(fit(567, 568, pole)); // chord 802, half chord 401
}

TEST_F(PoleFit, ThreeIndicesUseOnlyTheEndPoints)
{
  Pole pole;
  // The centre is the mean of the end points (180, 0) and (0, 240), which is (90, 120). The radius
  // is 2 * 300 / 3 = 200.
  ASSERT_TRUE(fit(180, 240, pole));  // chord 300
  EXPECT_EQ(pole.radius, 200);
  // The middle reading is the one at last - 1, which the fit leaves out.
  EXPECT_EQ(pole.x, 90);
  EXPECT_EQ(pole.y, 120);
}

TEST_F(PoleFit, FourIndicesAddTheSecondReadingPushedOutByTheRadius)
{
  // Ends at (500, 100) and (500, -100): chord 200, radius 133; the reading at index 2 (400 mm
  // straight ahead) becomes (533, 0); the reading at index 3 is not used.
  const double side = std::atan2(100.0, 500.0);
  // The group runs from index 1 to 4. The end directions mirror each other, so their y values
  // cancel and the centre stays on the x axis.
  sensor.directions[1] = side;
  sensor.directions[2] = 0.0;
  sensor.directions[3] = 0.0;
  sensor.directions[4] = -side;
  // The reading before the last is set nearer than, equal to and farther than the used one, and
  // the result may not change.
  for (long32 unused : {50, 400, 5000}) {
    const std::vector<long32> scan{0, 510, 400, unused, 510, 0};
    Pole pole;
    ASSERT_TRUE(tolm::fitPole(pole, sensor, scan, LPoint(1, 4), 400));
    EXPECT_EQ(pole.radius, 133);
    EXPECT_EQ(pole.x, 511);  // (500 + 500 + 533) / 3
    EXPECT_EQ(pole.y, 0);
  }
}

TEST_F(PoleFit, RejectsGroupsOutsideTheScan)
{
  const std::vector<long32> scan{0, 1000, 1000, 1000, 0};
  Pole pole;
  // The three groups end beyond the five readings, start at a negative index and have their ends
  // in reverse order.
  EXPECT_FALSE(tolm::fitPole(pole, sensor, scan, LPoint(3, 7), 400));
  EXPECT_FALSE(tolm::fitPole(pole, sensor, scan, LPoint(-1, 2), 400));
  EXPECT_FALSE(tolm::fitPole(pole, sensor, scan, LPoint(3, 1), 400));
}

// A pole at (500, 0) in the sensor's frame: two end readings at +-atan2(100, 500), 510 mm.
class PoleDetect : public ::testing::Test
{
protected:
  PoleDetect() : sensor(20, 5600)
  {
    // Distance 510 in these directions gives end points of about (500, 100) and (500, -100), so
    // the chord is 200 and the radius 2 * 200 / 3 = 133.
    const double side = std::atan2(100.0, 500.0);
    sensor.directions[1] = side;
    sensor.directions[2] = 0.0;
    sensor.directions[3] = -side;
  }

  // The default bounds of -1 select the sensor's limits. 400 is the largest half chord, as in the
  // fit tests.
  std::vector<Pole> detect(const std::vector<long32>& scan, const std::vector<LPoint>& groups,
                           const LPosition& pose, long32 lower = -1, long32 upper = -1)
  {
    std::vector<Pole> poles;
    tolm::detectPoles(poles, sensor, scan, groups, pose, 400, lower, upper);
    return poles;
  }

  FakeRangeFinder sensor;
  // The zeros on both sides are below the minimum, so each end of the group 1 to 3 is a pole edge.
  const std::vector<long32> scan{0, 510, 505, 510, 0};
};

TEST_F(PoleDetect, MovesThePoleIntoThePosesFrame)
{
  const std::vector<Pole> here = detect(scan, {LPoint(1, 3)}, LPosition(0, 0, Angle()));
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].x, 500);
  EXPECT_EQ(here[0].y, 0);
  EXPECT_EQ(here[0].radius, 133);

  // The pole is turned by the pose's angle first and shifted afterwards: (500, 0) turned by 90
  // degrees is (0, 500), and adding (1000, 2000) gives (1000, 2500). The radius does not change.
  const std::vector<Pole> there = detect(scan, {LPoint(1, 3)}, LPosition(1000, 2000, tolm::deg(90)));
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].x, 1000);
  EXPECT_EQ(there[0].y, 2500);
  EXPECT_EQ(there[0].radius, 133);
}

TEST_F(PoleDetect, DropsGroupsThatFailAnEdgeOrTheBounds)
{
  const LPosition origin(0, 0, Angle());
  // Left neighbour 599 nearer: no edge; the right side is not even needed.
  EXPECT_TRUE(detect({1109, 510, 505, 510, 0}, {LPoint(1, 3)}, origin).empty());
  // 1109 - 510 = 599 is one short of an edge, this time on the right, so one good side is not
  // enough.
  EXPECT_TRUE(detect({0, 510, 505, 510, 1109}, {LPoint(1, 3)}, origin).empty());
  EXPECT_EQ(detect({1110, 510, 505, 510, 1110}, {LPoint(1, 3)}, origin).size(), 1u);
  // Explicit bounds replace the sensor's limits.
  EXPECT_TRUE(detect(scan, {LPoint(1, 3)}, origin, 511, -1).empty());
  EXPECT_TRUE(detect(scan, {LPoint(1, 3)}, origin, -1, 509).empty());
  // The bounds apply to the two end readings, here 510 each. The middle reading of 505 lies below
  // the lower bound and does not matter.
  EXPECT_EQ(detect(scan, {LPoint(1, 3)}, origin, 510, 510).size(), 1u);
}

TEST_F(PoleDetect, GroupsAtEitherEndOfTheScanAreDropped)
{
  const LPosition origin(0, 0, Angle());
  // The group starts at index 0, so there is no left neighbour that could show an edge; in the
  // other scan the right one is missing. The later group with the limits of long32 as its ends
  // covers indices where first - 1 and last + 1 would overflow.
  const std::vector<long32> at_start{510, 505, 510, 0, 0};
  const std::vector<long32> at_end{0, 0, 510, 505, 510};
  EXPECT_TRUE(detect(at_start, {LPoint(0, 2)}, origin).empty());
  EXPECT_TRUE(detect(at_end, {LPoint(2, 4)}, origin).empty());
  // Groups that do not lie in the scan at all are dropped too.
  EXPECT_TRUE(detect(scan, {LPoint(3, 9), LPoint(-5, 2), LPoint(3, 1),
                            LPoint(std::numeric_limits<long32>::min(), std::numeric_limits<long32>::max())},
                     origin).empty());
  // With no readings, a group that is valid for the other scans lies outside too.
  EXPECT_TRUE(detect({}, {LPoint(1, 3)}, origin).empty());
}

TEST_F(PoleDetect, KeepsTheOrderOfTheGroups)
{
  // The same pole twice: once at indices 1..3, once at 5..7 (directions 0.05 .. 0.07 rad).
  const std::vector<long32> twice{0, 510, 505, 510, 0, 2000, 2000, 2000, 0};
  // The farther group is listed first and so has to come out first, although its indices are
  // higher.
  const std::vector<Pole> poles = detect(twice, {LPoint(5, 7), LPoint(1, 3)}, LPosition(0, 0, Angle()));
  ASSERT_EQ(poles.size(), 2u);
  EXPECT_GT(poles[0].x, 1900);
  EXPECT_EQ(poles[1].x, 500);
}

TEST(PoleDetection, WorkedScanGivesOnePole)
{
  FakeRangeFinder sensor(20, 5600);
  const std::vector<long32> scan{0, 0, 1000, 1010, 1020, 1030, 0, 0};
  std::vector<LPoint> groups;
  tolm::splitScanGroups(groups, sensor, scan, 100);
  std::vector<Pole> poles;
  // The group (2, 5) has a chord of about 43 and so a radius of about 28. With the reading at
  // index 3 pushed out by that radius, the centre's x is about 1021, which is inside the range
  // tested below.
  tolm::detectPoles(poles, sensor, scan, groups, LPosition(0, 0, Angle()), 400, -1, -1);
  ASSERT_EQ(poles.size(), 1u);
  // Readings about 1 m ahead at 0.02 .. 0.05 rad: a narrow pole just beyond them.
  EXPECT_GT(poles[0].x, 1000);
  EXPECT_LT(poles[0].x, 1100);
  EXPECT_GT(poles[0].radius, 0);
}

TEST(MatchPoles, PairsByDistanceFirstNearOneWins)
{
  struct Case
  {
    const char* what;
    std::vector<Pole> known;
    std::vector<Pole> detected;
    std::map<int, int> matches;
  };
  // A match maps the index of a known pole to the index of a detected one, and the distance has to
  // be below 300: (179, 240) gives 299.4 and matches, (180, 240) gives exactly 300 and does not.
  // Detected poles are tried in list order, and one of them may serve several known poles. In the
  // last case 65536^2 is 2^32, which becomes 0 in 32 bits, so the distance needs wider arithmetic.
  const Case cases[] = {
    {"299 mm apart", {Pole(0, 0, 300)}, {Pole(299, 0, 10)}, {{0, 0}}},
    {"300 mm apart", {Pole(0, 0, 300)}, {Pole(300, 0, 10)}, {}},
    {"diagonal 299", {Pole(0, 0, 300)}, {Pole(179, 240, 10)}, {{0, 0}}},
    {"diagonal 300", {Pole(0, 0, 300)}, {Pole(180, 240, 10)}, {}},
    {"the first near one, not the nearest", {Pole(0, 0, 300)},
     {Pole(5000, 0, 10), Pole(250, 0, 10), Pole(1, 0, 10)}, {{0, 1}}},
    {"one detected pole for two known ones", {Pole(0, 0, 300), Pole(100, 0, 300)},
     {Pole(50, 0, 10)}, {{0, 0}, {1, 0}}},
    {"known pole without a partner", {Pole(0, 0, 300), Pole(1000, 0, 300), Pole(2000, 0, 300)},
     {Pole(2010, 5, 10), Pole(-20, 10, 10)}, {{0, 1}, {2, 0}}},
    {"nothing detected", {Pole(0, 0, 300)}, {}, {}},
    {"far apart, where 32-bit squares would wrap to 0", {Pole(0, 0, 300)},
     {Pole(65536, 0, 10), Pole(0, 65536, 10), Pole(65536, 65536, 10)}, {}},
  };
  for (const Case& c : cases) {
    std::map<int, int> matches;
    tolm::matchPoles(matches, c.known, c.detected);
    EXPECT_EQ(matches, c.matches) << c.what;
  }
}

TEST(AngleDifference, WrapsOnTruncatedWholeDegrees)
{
  struct Case
  {
    Angle a;
    Angle b;
    int degrees;
  };
  // 170 - (-170) = 340 becomes -20 after taking off one turn. The difference of -720 needs two
  // turns to reach 0, so a single correction would not do.
  const Case cases[] = {
    {tolm::deg(170), tolm::deg(-170), -20},
    {tolm::deg(-170), tolm::deg(170), 20},
    {tolm::deg(10), tolm::deg(10), 0},
    {tolm::deg(350), tolm::deg(0), -10},
    {tolm::deg(-720), tolm::deg(0), 0},
  };
  for (const Case& c : cases) {
    const Angle r = tolm::angleDifference(c.a, c.b);
    EXPECT_NEAR(r.toRad(), c.degrees * 3.141592653589793 / 180.0, 1e-9)
        << c.a.toRad() << " - " << c.b.toRad();
  }
  // 3.15 rad is 180.48 degrees, truncated 180: unchanged. 3.16 rad (181.05) wraps.
  EXPECT_DOUBLE_EQ(tolm::angleDifference(tolm::rad(3.15), Angle()).toRad(), 3.15);
  // The negative side behaves the same: -180.48 degrees truncates to -180 and is left alone, so a
  // result can lie slightly beyond half a turn.
  EXPECT_DOUBLE_EQ(tolm::angleDifference(tolm::rad(-3.15), Angle()).toRad(), -3.15);
  EXPECT_NEAR(tolm::angleDifference(tolm::rad(3.16), Angle()).toRad(), 3.16 - 2 * 3.141592653589793, 1e-12);
}

TEST(AngleDifference, EndsForAnglesBeyondAnyTurn)
{
  // NaN has to come back as NaN, without the wrapping running on.
  EXPECT_TRUE(std::isnan(tolm::angleDifference(tolm::rad(std::nan("")), Angle()).toRad()));
  // The difference of 2.0e308 is above the largest double and becomes infinite; taking off turns
  // would never change it.
  const Angle infinite = tolm::angleDifference(tolm::rad(1.0e308), tolm::rad(-1.0e308));
  EXPECT_TRUE(std::isinf(infinite.toRad()));
  // 1.0e12 rad is about 1.6e11 turns, far too many to take off one at a time in a test.
  const Angle big = tolm::angleDifference(tolm::rad(1.0e12), Angle());
  // The limit is 3.16 and not pi because values below 181 degrees, about 3.159 rad, are not
  // wrapped.
  EXPECT_LE(std::fabs(big.toRad()), 3.16);
}
