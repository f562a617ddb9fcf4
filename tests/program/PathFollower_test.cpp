/*
 * Drives a PathFollower by repeated update() calls against a fake drive and compares the lines it
 * sends, the text it prints to standard error and its segment index. The first update sends a
 * target without asking for the pose; later ones read the pose and move on once the target is
 * passed. When the last target is passed its line is sent again and update() still returns true,
 * and the next call returns false. Tests move the fake's pose between updates or let it arrive by
 * itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "drive/Running.h"
#include "program/PathFollower.h"

using tolm::Angle;
using tolm::long32;
using tolm::LPoint;
using tolm::LPosition;

namespace
{
  // A drive that reports a settable pose and records the lines it is told to follow. With
  // `arrive` set it reports itself standing on the last line's target, so every target passes.
  class FakeDrive : public tolm::Running
  {
  public:
    // Returned by position() until arrive is set and a line has been recorded.
    LPosition pose;
    bool arrive = false;
    // Lines in the order they were sent, repeats included, so a resend shows up as an extra entry.
    std::vector<LPosition> lines;
    // Lets a test prove that an update decided without looking at the pose.
    int position_reads = 0;

    const char* what() override { return "no error."; }
    bool connect(const char*, long32) override { return true; }
    void disconnect() override {}
    bool isConnected() override { return true; }
    void setConnection(tolm::Connection*) override {}
    tolm::Connection* connection() override { return nullptr; }
    void followLine(const LPosition& line, const tolm::Coordinate* coordinate) override
    {
      // The follower is expected to pass no coordinate, so poses and lines share the drive's own
      // frame.
      EXPECT_EQ(coordinate, nullptr);
      lines.push_back(line);
    }
    // Forwards to the other overload, so a line is recorded once whichever form is called.
    void followLine(long32 x, long32 y, const Angle& direction, const tolm::Coordinate* c) override
    {
      followLine(LPosition(x, y, direction), c);
    }
    void stopLine(const LPosition&, const tolm::Coordinate*) override {}
    void stopLine(long32, long32, const Angle&, const tolm::Coordinate*) override {}
    void followCircle(const LPoint&, long32, const tolm::Coordinate*) override {}
    void spareCommand1() override {}
    void spin(const Angle&) override {}
    void turnTo(const Angle&, const tolm::Coordinate*) override {}
    void stop() override {}
    void spareCommand2() override {}
    LPosition position(const tolm::Coordinate* coordinate) override
    {
      EXPECT_EQ(coordinate, nullptr);
      ++position_reads;
      // back() needs a non-empty list, so the settable pose is used until the first line arrives.
      if (arrive && !lines.empty()) {
        return lines.back();
      }
      return pose;
    }
    int spareQuery1() override { return 0; }
    int spareQuery2() override { return 0; }
    Angle spareAngleQuery() override { return Angle(); }
    void setPosition(const LPosition&, const tolm::Coordinate*) override {}
    void adjustPosition(const LPosition&) override {}
    void setStraightVelocity(int) override {}
    void spareSetting1() override {}
    void spareSetting2() override {}
    void spareSetting3() override {}
    bool isStable() override { return true; }
  };

  // toDeg() supplies the angle as it is printed in the expected strings, for example 59 for a
  // direction of just under 60 degrees.
  std::string text(const LPosition& p)
  {
    return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " +
           std::to_string(p.angle.toDeg()) + ")";
  }

  std::string text(const std::vector<LPosition>& lines)
  {
    std::string out;
    for (const LPosition& p : lines) {
      out += text(p);
    }
    return out;
  }

  // Runs the follower to its end with a drive that always arrives; returns the lines sent.
  std::vector<LPosition> runToEnd(const std::vector<LPoint>& path, int* true_updates)
  {
    FakeDrive drive;
    drive.arrive = true;
    tolm::PathFollower follower(path, &drive);
    *true_updates = 0;
    // The limit of 1000 ends the loop if a follower never finishes; the check after it then fails,
    // because update() has to keep returning false once the route is over.
    while (follower.update() && *true_updates < 1000) {
      ++*true_updates;
    }
    EXPECT_FALSE(follower.update());
    return drive.lines;
  }

  const double kPi = 3.141592653589793;
}

TEST(PathFollowerHelpers, CornerAngleDistanceAlongHeadingAndDirection)
{
  // The corner angle is measured between the two segments at the middle point: straight on is pi,
  // a right-angled left turn is -pi/2 and a right turn is +pi/2.
  EXPECT_DOUBLE_EQ(tolm::cornerAngle(LPoint(0, 0), LPoint(1000, 0), LPoint(2000, 0)).toRad(), kPi);
  EXPECT_DOUBLE_EQ(tolm::cornerAngle(LPoint(0, 0), LPoint(1000, 0), LPoint(1000, 1000)).toRad(), -kPi / 2);
  EXPECT_DOUBLE_EQ(tolm::cornerAngle(LPoint(0, 0), LPoint(1000, 0), LPoint(1000, -1000)).toRad(), kPi / 2);

  // The offset is projected onto the heading, so sideways distance drops out: at 90 degrees the
  // point (5, 100) gives 100 and its x does not count.
  EXPECT_EQ(tolm::distanceAlongHeading(LPoint(5, 100), LPosition(0, 0, tolm::deg(90))), 100);
  EXPECT_EQ(tolm::distanceAlongHeading(LPoint(-100, 7), LPosition(0, 0, Angle())), -100);
  // -0.707 truncates to 0: a projection above -1 already counts as passed.
  EXPECT_EQ(tolm::distanceAlongHeading(LPoint(-1, 0), LPosition(0, 0, tolm::deg(45))), 0);

  EXPECT_DOUBLE_EQ(tolm::directionTo(LPoint(10, 10), LPoint(10, 20)).toRad(), kPi / 2);
  // Straight back gives +pi and not -pi.
  EXPECT_DOUBLE_EQ(tolm::directionTo(LPoint(10, 10), LPoint(0, 10)).toRad(), kPi);
}

TEST(PathFollower, EmptyPathOrOnePointSendsNothing)
{
  // Two equal points in a row count as one, so the third path has no segment either. No line is
  // sent and the pose is never read.
  for (const std::vector<LPoint>& path : {std::vector<LPoint>{}, std::vector<LPoint>{LPoint(5, 5)},
                                          std::vector<LPoint>{LPoint(5, 5), LPoint(5, 5)}}) {
    FakeDrive drive;
    tolm::PathFollower follower(path, &drive);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(follower.update());
    EXPECT_FALSE(follower.update());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(drive.lines.empty());
    EXPECT_EQ(drive.position_reads, 0);
  }
}

TEST(PathFollower, WithoutADriveThereIsNothingToFollow)
{
  tolm::PathFollower follower({LPoint(0, 0), LPoint(1000, 0)}, nullptr);
  EXPECT_FALSE(follower.update());
}

TEST(PathFollower, FirstTargetStopsShortOfTheCorner)
{
  struct Case
  {
    const char* what;
    std::vector<LPoint> path;
    std::string target;
  };
  // The targets agree with stopping 300 / tan(corner / 2) before the corner. At a right angle that
  // is 300, giving 700; at 120 degrees it is 173.2, giving 826.8 and truncated 826; at 60 degrees
  // it is 519.6, giving 480. On the segment of length 100 the result falls behind the start. The
  // reversal, about 0.6 degrees from a full one, uses the segment's start instead, as the tangent
  // would be close to 0 there.
  const Case cases[] = {
    {"left turn of 120 degrees", {LPoint(0, 0), LPoint(1000, 0), LPoint(1500, 866)}, "(826, 0, 0)"},
    {"sharp left turn", {LPoint(0, 0), LPoint(1000, 0), LPoint(500, 866)}, "(480, 0, 0)"},
    {"reversal within one degree: the segment's start", {LPoint(0, 0), LPoint(1000, 0), LPoint(0, 10)},
     "(0, 0, 0)"},
    {"right angle to the right", {LPoint(0, 0), LPoint(1000, 0), LPoint(1000, -1000)}, "(700, 0, 0)"},
    {"short segment: behind its start", {LPoint(0, 0), LPoint(100, 0), LPoint(100, 100)}, "(-199, 0, 0)"},
    {"two points: the extra point makes it straight on", {LPoint(0, 0), LPoint(1000, 0)}, "(1000, 0, 0)"},
  };
  for (const Case& c : cases) {
    FakeDrive drive;
    tolm::PathFollower follower(c.path, &drive);
    EXPECT_TRUE(follower.update()) << c.what;
    EXPECT_EQ(text(drive.lines), c.target) << c.what;
    EXPECT_EQ(text(follower.currentTarget()), c.target) << c.what;
    // The first update has no earlier target to test, so it sends without reading the pose.
    EXPECT_EQ(drive.position_reads, 0) << c.what;
  }
}

TEST(PathFollower, PrintsTargetsAndPassedPoses)
{
  FakeDrive drive;
  tolm::PathFollower follower({LPoint(0, 0), LPoint(1000, 0), LPoint(1500, 866)}, &drive);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(follower.update());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[826, 0, 0], ");

  // Short of the target by one millimetre, whatever y: nothing is sent or printed.
  for (long32 y : {-5000, 0, 5000}) {
    // With heading 0 the projection on the target line is 825 - 826 = -1, which is not yet passed,
    // and y has no influence.
    drive.pose = LPosition(825, y, tolm::deg(0));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(follower.update());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(follower.index(), 0u);
  }
  // Waiting updates do not repeat the line; the single entry is from the first update.
  EXPECT_EQ(drive.lines.size(), 1u);

  // The projection is now 0, which counts as passed although the drive is 5 m to the side.
  drive.pose = LPosition(826, -5000, tolm::deg(0));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(follower.update());
  // The passed pose is printed in round brackets before the next target in square ones. That
  // target lies about 4 mm short of (1500, 866), because the extra point's offset is truncated to
  // (8, 13) and bends the end slightly; the direction of 59.999 degrees prints as 59.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "(826, -5000, 0), [1497, 862, 59], ");
  EXPECT_EQ(follower.index(), 1u);
  EXPECT_EQ(text(drive.lines), "(826, 0, 0)(1497, 862, 59)");
}

TEST(PathFollower, LastTargetIsSentOnceMoreThenTheRouteEnds)
{
  FakeDrive drive;
  tolm::PathFollower follower({LPoint(0, 0), LPoint(1000, 0), LPoint(1000, 1000)}, &drive);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(follower.update());
  drive.pose = LPosition(700, 3, tolm::deg(0));
  ASSERT_TRUE(follower.update());
  drive.pose = LPosition(1000, 1000, tolm::deg(90));
  // Passing the last target moves the index to 2, past the last segment. The pose is printed but
  // no new target, and the old line goes out a second time.
  ASSERT_TRUE(follower.update());
  EXPECT_EQ(follower.index(), 2u);
  EXPECT_FALSE(follower.update());
  EXPECT_FALSE(follower.update());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[700, 0, 0], (700, 3, 0), [1000, 1000, 90], (1000, 1000, 90), ");
  // The target of the last segment lies on its far end (the extra point (1000, 1016) continues it).
  EXPECT_EQ(text(drive.lines), "(700, 0, 0)(1000, 1000, 90)(1000, 1000, 90)");
}

TEST(PathFollower, ExtraPointContinuesTheLastSegmentBy16)
{
  // The segment runs along one axis, so the whole 16 goes into x and nothing is lost to
  // truncation.
  const LPoint along_x = tolm::extraPoint(LPoint(0, 0), LPoint(1000, 0));
  EXPECT_EQ(along_x.x, 1016);
  EXPECT_EQ(along_x.y, 0);
  const LPoint along_y = tolm::extraPoint(LPoint(0, 0), LPoint(0, 1000));
  EXPECT_EQ(along_y.x, 0);
  EXPECT_EQ(along_y.y, 1016);
  // Offsets 15.92 and 1.59 truncate to (15, 1).
  const LPoint slanted = tolm::extraPoint(LPoint(0, 0), LPoint(1000, 100));
  EXPECT_EQ(slanted.x, 1015);
  EXPECT_EQ(slanted.y, 101);

  // The follower aims its last segment at that point: the truncated offsets bend the corner
  // slightly, which pulls the target about 5 mm short of (1000, 100). A follower whose path
  // names the same point explicitly sends the same first target.
  int updates = 0;
  const std::vector<LPosition> implicit = runToEnd({LPoint(0, 0), LPoint(1000, 100)}, &updates);
  // One segment takes two true updates: one that sends its target and one that passes it and sends
  // it again.
  EXPECT_EQ(updates, 2);
  const std::vector<LPosition> explicit_point =
      runToEnd({LPoint(0, 0), LPoint(1000, 100), LPoint(1015, 101)}, &updates);
  EXPECT_EQ(text(implicit), "(995, 99, 5)(995, 99, 5)");
  ASSERT_FALSE(explicit_point.empty());
  // Just the first targets are compared, since the explicit point gives this follower a second
  // segment with targets of its own.
  EXPECT_EQ(text(explicit_point.front()), "(995, 99, 5)");
}

TEST(PathFollower, ClosedRouteReadThreeTimesHasTenPoints)
{
  const LPoint a(0, 0), b(2000, 0), c(2000, 2000);
  // Reading the closed route repeats its first point at each join. These neighbouring duplicates
  // collapse, 12 points become 10, and no segment of length 0 is left to take a direction from.
  const std::vector<LPoint> read_three_times{a, b, c, a, a, b, c, a, a, b, c, a};
  const std::vector<LPoint> ten{a, b, c, a, b, c, a, b, c, a};

  int updates_read = 0;
  int updates_ten = 0;
  const std::vector<LPosition> lines_read = runToEnd(read_three_times, &updates_read);
  const std::vector<LPosition> lines_ten = runToEnd(ten, &updates_ten);
  // Ten points make nine segments: nine updates send a target and the tenth sends the last one
  // again.
  EXPECT_EQ(updates_read, 10);
  EXPECT_EQ(updates_ten, 10);
  EXPECT_EQ(text(lines_read), text(lines_ten));
  // At c the segments meet at 45 degrees, so the target is 300 / tan(22.5 degrees) = 724 short of
  // it: 2000 - 724.3 = 1275.7, truncated 1275. At a the same distance lies on the diagonal, giving
  // 512 in x and y. The last lap has no further corner and ends at (0, 0).
  EXPECT_EQ(text(lines_read),
            "(1700, 0, 0)(2000, 1275, 90)(512, 512, -135)"
            "(1700, 0, 0)(2000, 1275, 90)(512, 512, -135)"
            "(1700, 0, 0)(2000, 1275, 90)(0, 0, -135)(0, 0, -135)");

  // count is 10: segment 8 exists, 9 does not.
  FakeDrive drive;
  tolm::PathFollower follower(read_three_times, &drive);
  // Index 9 would need a point 10 as its end, so the call is ignored and the index stays 0.
  follower.setIndex(9);
  EXPECT_EQ(follower.index(), 0u);
  follower.setIndex(8);
  EXPECT_EQ(follower.index(), 8u);
}

TEST(PathFollower, SetIndexSendsThatSegmentWithoutThePassedTest)
{
  FakeDrive drive;
  tolm::PathFollower follower({LPoint(0, 0), LPoint(1000, 0), LPoint(1500, 866)}, &drive);
  ASSERT_TRUE(follower.update());
  follower.setIndex(2);  // ignored: 2 + 1 is not less than 3
  EXPECT_EQ(follower.index(), 0u);
  // The chosen segment is sent by the next update even though the first target was never passed.
  follower.setIndex(1);
  drive.pose = LPosition(0, 0, Angle());  // far from passing anything
  testing::internal::CaptureStderr();
  EXPECT_TRUE(follower.update());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[1497, 862, 59], ");
  EXPECT_EQ(drive.position_reads, 0);
  // The index stays on the chosen segment; sending it does not advance to the next one.
  EXPECT_EQ(follower.index(), 1u);
  EXPECT_EQ(text(follower.currentTarget()), "(1497, 862, 59)");
}
