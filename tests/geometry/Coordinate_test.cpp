/*
 * Checks a tree of coordinate frames in which each frame holds a pose relative to its parent and
 * one shared root sits on top. A conversion climbs from the source frame to the root, adding
 * offsets, then descends to the target, undoing them; a null source stands for the root. The root
 * outlives each test, so frames made here have to leave its child set when they are destroyed. The
 * later tests cover refused cycles, a parent deleted before its child, and two threads changing
 * the tree at once.
 */
#include "geometry/Coordinate.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>

using namespace tolm;

namespace
{
  // Positions must match exactly, the heading within 1e-12 rad. Headings are compared unwrapped,
  // so 390 degrees does not pass for 30.
  void expectPose(const LPosition& p, long32 x, long32 y, double radians)
  {
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
    EXPECT_NEAR(p.rad(), radians, 1e-12);
  }

  class CountingFrame : public Coordinate
  {
  public:
    void beforeConvert() const override { ++calls; }
    // Mutable because the hook that counts is const.
    mutable int calls = 0;
  };
}

TEST(Coordinate, NewFrameIsAChildOfTheRootAtZero)
{
  Coordinate* root = Coordinate::root();
  EXPECT_EQ(root, Coordinate::root());
  EXPECT_EQ(root->parent(), nullptr);

  // On the heap, so that the delete below can show the destructor taking the frame out of the
  // root's children.
  Coordinate* frame = new Coordinate;
  EXPECT_EQ(frame->parent(), root);
  EXPECT_EQ(root->children().count(frame), 1u);
  expectPose(root->offset(frame), 0, 0, 0.0);

  delete frame;
  EXPECT_EQ(root->children().count(frame), 0u);
}

TEST(Coordinate, RootToRootIsUnchanged)
{
  Coordinate* root = Coordinate::root();
  // 7.0 rad is more than a full turn (about 6.283), so this also shows that the heading is not
  // normalised.
  expectPose(root->convertFrom(root, LPosition(123, -456, rad(7.0))), 123, -456, 7.0);
  expectPose(root->convertFrom(nullptr, LPosition(-1, 2, rad(-3.0))), -1, 2, -3.0);
}

TEST(Coordinate, ConvertsUpAndDownThroughAnOffset)
{
  Coordinate* root = Coordinate::root();
  Coordinate frame;
  frame.setParent(root, LPosition(1000, 0, deg(90)));

  // Turning (100, 0) by 90 degrees gives (0, 100); adding the offset (1000, 0) gives (1000, 100).
  expectPose(root->convertFrom(&frame, LPosition(100, 0, Angle())), 1000, 100, deg(90).toRad());
  expectPose(frame.convertFrom(root, LPosition(1000, 100, deg(90))), 100, 0, 0.0);
  expectPose(frame.convertFrom(nullptr, LPosition(1000, 100, deg(90))), 100, 0, 0.0);
}

TEST(Coordinate, RoundsToNearestWhereRotateTruncates)
{
  Coordinate frame;
  frame.setParent(Coordinate::root(), LPosition(0, 0, deg(30)));

  // 1000 * cos 30 is about 866.03. 1000 * sin 30 can land just under 500 in floating point, where
  // truncation would give 499.
  expectPose(Coordinate::root()->convertFrom(&frame, LPosition(1000, 0, Angle())), 866, 500,
             deg(30).toRad());
  // Through the root and rounded on both levels: (1, 1) comes back as (0, 1).
  expectPose(frame.convertFrom(&frame, LPosition(1, 1, Angle())), 0, 1, 0.0);
}

TEST(Coordinate, NestedFramesConvertThroughEveryLevel)
{
  Coordinate f;
  f.setParent(Coordinate::root(), LPosition(1000, 0, deg(90)));
  Coordinate g;
  g.setParent(&f, LPosition(0, 500, Angle()));
  Coordinate h;
  h.setParent(Coordinate::root(), LPosition(500, 0, deg(90)));

  // g's origin is (0, 500) in f; turned by 90 degrees that is (-500, 0), and f's offset makes it
  // (500, 0). h has this very pose, so g and h convert to each other as zero.
  expectPose(Coordinate::root()->convertFrom(&g, LPosition(0, 0, Angle())), 500, 0,
             deg(90).toRad());
  expectPose(h.convertFrom(&g, LPosition(0, 0, Angle())), 0, 0, 0.0);
  expectPose(g.convertFrom(&h, LPosition(0, 0, Angle())), 0, 0, 0.0);
  // Headings add up without wrapping.
  expectPose(Coordinate::root()->convertFrom(&g, LPosition(0, 0, deg(300))), 500, 0,
             deg(90).toRad() + deg(300).toRad());
}

TEST(Coordinate, SetParentReplacesTheOffsetAndMovesBetweenParents)
{
  Coordinate a;
  Coordinate b;
  Coordinate child;
  child.setParent(&a, LPosition(1, 2, Angle()));
  child.setParent(&a, LPosition(3, 4, deg(5)));
  EXPECT_EQ(a.children().size(), 1u);
  expectPose(a.offset(&child), 3, 4, deg(5).toRad());
  EXPECT_EQ(Coordinate::root()->children().count(&child), 0u);

  child.setParent(&b, LPosition(7, 8, Angle()));
  EXPECT_TRUE(a.children().empty());
  EXPECT_EQ(b.children().count(&child), 1u);
  EXPECT_EQ(child.parent(), &b);
}

TEST(Coordinate, OffsetOfAFrameThatIsNotAChildWarnsAndGivesZeros)
{
  Coordinate a;
  Coordinate stranger;
  stranger.setParent(Coordinate::root(), LPosition(10, 20, deg(30)));

  // The second pass shows that a failed lookup neither silences the next warning nor leaves an
  // entry behind. The message is compared exactly, spelling included.
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStderr();
    const LPosition o = a.offset(&stranger);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Coordinte::offset(): no child.\n");
    expectPose(o, 0, 0, 0.0);
  }
}

TEST(Coordinate, BeforeConvertIsCalledOnTargetAndSource)
{
  CountingFrame target;
  CountingFrame source;
  target.convertFrom(&source, LPosition());
  EXPECT_EQ(target.calls, 1);
  EXPECT_EQ(source.calls, 1);
  // A null source has no hook of its own to count, so only the target's count rises.
  target.convertFrom(nullptr, LPosition());
  EXPECT_EQ(target.calls, 2);
  EXPECT_EQ(source.calls, 1);
}

TEST(Coordinate, AFrameCannotBecomeItsOwnAncestor)
{
  Coordinate a;
  Coordinate b;
  b.setParent(&a, LPosition(1, 0, Angle()));

  // One capture spans both refused calls, so it proves at least one message, not one for each.
  testing::internal::CaptureStderr();
  a.setParent(&b, LPosition(2, 0, Angle()));
  a.setParent(&a, LPosition(3, 0, Angle()));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());

  // A refused call keeps the old parent and offset: a stays at zero under the root, so b's origin
  // converts to (1, 0) below.
  EXPECT_EQ(a.parent(), Coordinate::root());
  EXPECT_TRUE(a.children().count(&b));
  EXPECT_TRUE(b.children().empty());
  // Conversions still end.
  expectPose(Coordinate::root()->convertFrom(&b, LPosition()), 1, 0, 0.0);
}

TEST(Coordinate, ChildOutlivingItsParentIsLeftDetachedNotDangling)
{
  // On the heap, so that it can be destroyed while the child still refers to it.
  Coordinate* parent = new Coordinate;
  parent->setParent(Coordinate::root(), LPosition(100, 0, Angle()));
  Coordinate child;
  child.setParent(parent, LPosition(5, 0, Angle()));

  delete parent;
  EXPECT_EQ(child.parent(), nullptr);
  // No parent left to convert through: the pose is taken as it is.
  expectPose(Coordinate::root()->convertFrom(&child, LPosition(1, 2, Angle())), 1, 2, 0.0);
}

// The window's close deletes the simulated devices on the GUI thread while a program thread
// that outlived the close may still make, move, convert through and drop frames of its own:
// two such threads at once leave the tree whole.
TEST(Coordinate, FramesChangedOnTwoThreadsAtOnceLeaveTheTreeWhole)
{
  Coordinate* root = Coordinate::root();
  // A copy, so the final comparison sees any frame the threads left behind or removed by mistake.
  const std::set<Coordinate*> before = root->children();
  const auto churn = [root]() {
    for (int i = 0; i < 2000; ++i) {
      Coordinate base;
      Coordinate frame;
      frame.setParent(&base, LPosition(1000, 0, deg(90)));
      const LPosition p = root->convertFrom(&frame, LPosition(100, 0, Angle()));
      EXPECT_EQ(p.x, 1000);
      EXPECT_EQ(p.y, 100);
      // Moves the frame off base while both exist, so each round also changes the root's children,
      // which the two threads share.
      frame.setParent(root, LPosition(0, 0, Angle()));
    }
  };
  std::thread first(churn);
  std::thread second(churn);
  first.join();
  second.join();
  EXPECT_EQ(root->children(), before);
}
