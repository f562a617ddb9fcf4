/*
 * Draws lines and points through a MarkerDrawer, then reads the result back from the ModelRegistry
 * and from the ODE body behind each entry. The drawing calls take millimetres while the bodies and
 * sizes are in metres, so expected values are a thousandth of the arguments. Drawing and removal
 * sit between lock and unlock, which hold the simulation lock unless the run mode is None. Drawer
 * and registry handles reach shared records, so the exact counts rely on a registry that is empty
 * when a test begins.
 */
#include "simulator/MarkerDrawer.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>
#include "monitor/MonitorModeManager.h"
#include "simulator/ModelRegistry.h"
#include "simulator/SimulationScheduler.h"

using tolm::Color;
using tolm::LPoint;
using tolm::MarkerDrawer;
using tolm::ModelEntry;
using tolm::ModelRegistry;

namespace
{
  const Color Magenta = {1.0f, 0.0f, 1.0f, 1.0f};

  // The entries come in address order, not in drawing order, so callers have to tell markers apart
  // by position or size.
  std::vector<ModelEntry*> entriesOf(int shape)
  {
    std::vector<ModelEntry*> found;
    for (ModelEntry* entry : ModelRegistry().entries()) {
      if (entry->shape == shape) {
        found.push_back(entry);
      }
    }
    return found;
  }

  // A marker is held by exactly one fixed joint to the static world and has no geometry.
  void expectFixedAndGhostly(ModelEntry* entry)
  {
    // A failed ASSERT leaves only this helper, not the test that called it. It has to come first
    // because joint 0 may be asked for only if a joint exists.
    ASSERT_EQ(dBodyGetNumJoints(entry->body), 1);
    dJointID joint = dBodyGetJoint(entry->body, 0);
    EXPECT_EQ(dJointGetType(joint), dJointTypeFixed);
    // ODE represents the static world by a null body, so a null second body means the marker is
    // pinned in place.
    EXPECT_EQ(dJointGetBody(joint, 1), nullptr);
    EXPECT_EQ(dBodyGetFirstGeom(entry->body), nullptr);
    EXPECT_FALSE(entry->collidable);
    // The entry's flag and the registry's own answer for the body are separate records, hence both
    // checks.
    EXPECT_FALSE(ModelRegistry().isCollidable(entry->body));
  }

  // The drawer reads the run mode when its record is made: the mode comes first.
  struct SimulationMode
  {
    SimulationMode() { tolm::MonitorModeManager::object()->setMode(tolm::Simulation); }
  };

  class MarkerDrawerTest : public ::testing::Test
  {
  protected:
    // Members are built in declaration order; with these two swapped the drawer would be built
    // before the mode is set.
    SimulationMode mode;
    MarkerDrawer drawer;
  };
}

TEST_F(MarkerDrawerTest, ALineGetsOneFixedCylinderPerSegmentOfNonZeroLength)
{
  drawer.lock();
  drawer.addLines("path", {LPoint(0, 0), LPoint(1000, 0), LPoint(1000, 500)}, Magenta, 25, 10);
  drawer.addLines("dot", {LPoint(5, 5)}, Magenta, 25, 10);
  // The repeated point gives no segment of its own.
  drawer.addLines("repeat", {LPoint(0, 0), LPoint(0, 0), LPoint(0, 300)}, Magenta, 25, 10);
  drawer.unlock();

  const std::vector<ModelEntry*> cylinders = entriesOf(tolm::CylinderShape);
  // Two segments from "path", none from the lone point of "dot" and one from "repeat" make 3. The
  // equal total on the next line shows that no other shape was added.
  ASSERT_EQ(cylinders.size(), 3u);
  EXPECT_EQ(ModelRegistry().entries().size(), 3u);
  for (ModelEntry* entry : cylinders) {
    expectFixedAndGhostly(entry);
    EXPECT_FLOAT_EQ(entry->color[0], 1.0f);
    EXPECT_FLOAT_EQ(entry->color[1], 0.0f);
    EXPECT_FLOAT_EQ(entry->color[2], 1.0f);
    EXPECT_FLOAT_EQ(entry->color[3], 1.0f);
  }
}

TEST_F(MarkerDrawerTest, ASegmentIsACylinderCentredOnItWithItsAxisAlongIt)
{
  drawer.lock();
  drawer.addLines("x", {LPoint(0, 0), LPoint(1000, 0)}, Magenta, 25, 10);
  drawer.addLines("y", {LPoint(200, 300), LPoint(200, -100)}, Magenta, 50, 20);
  drawer.unlock();

  struct Expected
  {
    double x, y, z, axis_x, axis_y, radius, length;
  };
  // First row: the midpoint of 0 and 1000 mm is 0.5 m, width 25 gives radius 0.0125 and height 10
  // gives z 0.01. Second row: y runs from 300 down to -100, so the centre is at 0.1, the axis
  // points along -y and the length is 0.4.
  const Expected expected[] = {
    {0.5, 0.0, 0.01, 1.0, 0.0, 0.0125, 1.0},
    {0.2, 0.1, 0.02, 0.0, -1.0, 0.025, 0.4},
  };
  const std::vector<ModelEntry*> cylinders = entriesOf(tolm::CylinderShape);
  ASSERT_EQ(cylinders.size(), 2u);
  for (const Expected& e : expected) {
    // Set when a cylinder matches the expected centre; without it a misplaced cylinder would skip
    // every check and the test would pass.
    bool seen = false;
    for (ModelEntry* entry : cylinders) {
      const dReal* p = dBodyGetPosition(entry->body);
      if (std::fabs(p[0] - e.x) > 1e-9 || std::fabs(p[1] - e.y) > 1e-9) {
        continue;
      }
      seen = true;
      EXPECT_NEAR(p[2], e.z, 1e-9);
      // The body's z axis is the third column of its rotation.
      const dReal* r = dBodyGetRotation(entry->body);
      // An ODE rotation is stored as three rows of four, so the third column is at indices 2, 6
      // and 10. A zero in the last one means the cylinder lies flat.
      EXPECT_NEAR(r[2], e.axis_x, 1e-9);
      EXPECT_NEAR(r[6], e.axis_y, 1e-9);
      EXPECT_NEAR(r[10], 0.0, 1e-9);
      EXPECT_FLOAT_EQ(entry->size[0], static_cast<float>(e.radius));
      EXPECT_FLOAT_EQ(entry->size[1], static_cast<float>(e.length));
    }
    EXPECT_TRUE(seen) << e.x << ", " << e.y;
  }
}

TEST_F(MarkerDrawerTest, APointIsAnUnturnedCubeAtItsHeight)
{
  drawer.lock();
  drawer.addPoint("robot", LPoint(1500, -250), Color{1.0f, 0.0f, 0.0f, 1.0f}, 300, 10);
  drawer.addPoints("poles", {LPoint(0, 0), LPoint(10, 0), LPoint(20, 0)}, Magenta, 50, 10);
  drawer.addPoints("none", {}, Magenta, 50, 10);
  drawer.unlock();

  const std::vector<ModelEntry*> boxes = entriesOf(tolm::BoxShape);
  ASSERT_EQ(boxes.size(), 4u);
  int robots = 0;
  for (ModelEntry* entry : boxes) {
    expectFixedAndGhostly(entry);
    const dReal* p = dBodyGetPosition(entry->body);
    // The height sets the centre and not the base: the 300 mm cube reaches from -0.14 to 0.16 m.
    EXPECT_NEAR(p[2], 0.01, 1e-9);
    const dReal* r = dBodyGetRotation(entry->body);
    // Indices 0, 5 and 10 are the diagonal; a rotation with ones there is the identity.
    EXPECT_NEAR(r[0], 1.0, 1e-12);
    EXPECT_NEAR(r[5], 1.0, 1e-12);
    EXPECT_NEAR(r[10], 1.0, 1e-12);
    // The poles lie at x 0, 0.01 and 0.02, so 1.5 singles out the robot.
    if (std::fabs(p[0] - 1.5) < 1e-9) {
      ++robots;
      EXPECT_NEAR(p[1], -0.25, 1e-9);
      for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(entry->size[i], 0.3f);
      }
      EXPECT_FLOAT_EQ(entry->color[1], 0.0f);
    } else {
      EXPECT_FLOAT_EQ(entry->size[0], 0.05f);
    }
  }
  EXPECT_EQ(robots, 1);
}

TEST_F(MarkerDrawerTest, RemoveTakesOneGroupAndRemoveAllTakesEveryGroup)
{
  drawer.lock();
  drawer.addPoint("a", LPoint(0, 0), Magenta, 100, 10);
  // A second call under the same name adds to the group.
  drawer.addPoint("a", LPoint(100, 0), Magenta, 100, 10);
  drawer.addLines("b", {LPoint(0, 0), LPoint(0, 100)}, Magenta, 25, 10);
  drawer.addPoint("c", LPoint(0, 0), Magenta, 100, 10);
  drawer.unlock();
  ASSERT_EQ(ModelRegistry().entries().size(), 4u);

  drawer.lock();
  // An unknown name and a name already removed are both accepted and change nothing.
  drawer.remove("never-used");
  drawer.remove("a");
  drawer.remove("a");
  drawer.unlock();
  // The box left is "c" and the cylinder is "b".
  EXPECT_EQ(entriesOf(tolm::BoxShape).size(), 1u);
  EXPECT_EQ(entriesOf(tolm::CylinderShape).size(), 1u);

  drawer.lock();
  drawer.removeAll();
  drawer.unlock();
  EXPECT_TRUE(ModelRegistry().isEmpty());

  // Every handle reaches the same markers.
  MarkerDrawer other;
  other.lock();
  other.addPoint("d", LPoint(0, 0), Magenta, 100, 10);
  other.unlock();
  drawer.lock();
  drawer.remove("d");
  drawer.unlock();
  EXPECT_TRUE(ModelRegistry().isEmpty());
}

TEST_F(MarkerDrawerTest, LockHoldsTheSimulationLockUntilUnlock)
{
  drawer.lock();
  EXPECT_TRUE(tolm::SimulationScheduler::heldByThisThread());
  // Starts as true so that only a tryLock that really failed can make the check pass.
  std::atomic<bool> other_got_it{true};
  std::thread other([&] {
    tolm::SimulationScheduler scheduler;
    other_got_it = scheduler.tryLock() != nullptr;
    if (other_got_it) {
      scheduler.unlock();
    }
  });
  // Joined before the unlock below, as otherwise the other thread could try after the release and
  // succeed.
  other.join();
  EXPECT_FALSE(other_got_it);
  drawer.unlock();
  EXPECT_FALSE(tolm::SimulationScheduler::heldByThisThread());
}

// Other run modes than Simulation act too (Recording runs without a window).
class MarkerDrawerModeTest : public ::testing::TestWithParam<int>
{
};

TEST_P(MarkerDrawerModeTest, DrawsInEveryModeButNone)
{
  // Has to precede the drawer's construction, which may make the record that reads the mode.
  tolm::MonitorModeManager::object()->setMode(GetParam());
  MarkerDrawer drawer;
  drawer.lock();
  // Sampled before unlock, and checked afterwards against the mode: under None, lock takes
  // nothing.
  const bool held = tolm::SimulationScheduler::heldByThisThread();
  drawer.addPoint("p", LPoint(0, 0), Magenta, 100, 10);
  drawer.addLines("l", {LPoint(0, 0), LPoint(100, 0)}, Magenta, 25, 10);
  drawer.unlock();
  const bool none = GetParam() == tolm::None;
  EXPECT_EQ(held, !none);
  EXPECT_EQ(ModelRegistry().entries().size(), none ? 0u : 2u);
  drawer.lock();
  drawer.removeAll();
  drawer.unlock();
  EXPECT_TRUE(ModelRegistry().isEmpty());
}

// Each value becomes a test of its own, so with one process per test each mode gets a fresh drawer
// record.
INSTANTIATE_TEST_SUITE_P(Modes, MarkerDrawerModeTest,
                         ::testing::Values(static_cast<int>(tolm::None), static_cast<int>(tolm::Recording),
                                           static_cast<int>(tolm::Monitoring), static_cast<int>(tolm::Playback),
                                           static_cast<int>(tolm::Simulation)));
