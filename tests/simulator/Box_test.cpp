#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include "DrivenClock.h"
#include "simulator/Box.h"
#include "simulator/DeviceManager.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationScheduler.h"

// Each TEST runs in a process of its own: the registry starts empty, the world holds the ground.

using tolm::Box;
using tolm::deg;
using tolm::long32;
using tolm::ModelEntry;
using tolm::ModelRegistry;
using tolm::Position;

namespace
{
  const double Pi = 3.14159265358979323846;

  ModelEntry* onlyEntry()
  {
    const auto entries = ModelRegistry().entries();
    return entries.size() == 1 ? *entries.begin() : nullptr;
  }

  int geometriesInSpace()
  {
    tolm::SimulationLockGuard guard;
    return dSpaceGetNumGeoms(tolm::OdeWorld().space());
  }
}

TEST(Box, RestsOnTheGroundAtTheOriginAsACollidableEntry)
{
  const int before = geometriesInSpace();
  Box box(1000, 500, 200, 2.5f);

  ModelEntry* entry = onlyEntry();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->shape, tolm::BoxShape);
  EXPECT_EQ(entry->body, box.body());
  EXPECT_TRUE(entry->collidable);
  EXPECT_TRUE(ModelRegistry().isCollidable(box.body()));
  EXPECT_FLOAT_EQ(entry->size[0], 1.0f);
  EXPECT_FLOAT_EQ(entry->size[1], 0.5f);
  EXPECT_FLOAT_EQ(entry->size[2], 0.2f);
  EXPECT_FLOAT_EQ(entry->color[0], 13.0f / 255.0f);
  EXPECT_FLOAT_EQ(entry->color[1], 186.0f / 255.0f);
  EXPECT_FLOAT_EQ(entry->color[2], 100.0f / 255.0f);
  EXPECT_FLOAT_EQ(entry->color[3], 1.0f);

  const dReal* p = dBodyGetPosition(box.body());
  EXPECT_DOUBLE_EQ(p[0], 0.0);
  EXPECT_DOUBLE_EQ(p[1], 0.0);
  EXPECT_NEAR(p[2], 0.1, 1e-7);
  dMass mass;
  dBodyGetMass(box.body(), &mass);
  EXPECT_NEAR(mass.mass, 2.5, 1e-6);

  dGeomID geom = dBodyGetFirstGeom(box.body());
  ASSERT_NE(geom, nullptr);
  EXPECT_EQ(dGeomGetClass(geom), dBoxClass);
  EXPECT_EQ(geometriesInSpace(), before + 1);
}

TEST(Box, ReadsBackWhereItWasPutAndTheHeadingStaysInItsRange)
{
  Box box(1000, 500, 200, 1.0f);
  const Position<long32> fresh = box.position();
  EXPECT_EQ(fresh.x, 0);
  EXPECT_EQ(fresh.y, 0);
  EXPECT_NEAR(fresh.angle.toRad(), 0.0, 1e-12);

  struct Case
  {
    long32 x;
    long32 y;
    int degrees;
    double heading;
  };
  const Case cases[] = {
    {1500, -200, 90, Pi / 2},
    {0, 0, 0, 0.0},
    {-3000, 7, 180, Pi},
    {12, -34, -90, 3 * Pi / 2},  // not -pi/2
    {1, 1, 45, Pi / 4},
    {999, 999, 270, 3 * Pi / 2},
  };
  for (const Case& c : cases) {
    box.setPosition(Position<long32>(c.x, c.y, deg(c.degrees)));
    const Position<long32> read = box.position();
    EXPECT_EQ(read.x, c.x) << c.degrees;
    EXPECT_EQ(read.y, c.y) << c.degrees;
    EXPECT_NEAR(read.angle.toRad(), c.heading, 1e-6) << c.degrees;
    EXPECT_NEAR(dBodyGetPosition(box.body())[2], 0.1, 1e-7);
  }
}

TEST(Box, SidesAndMassMustBePositive)
{
  struct Case
  {
    long32 lx, ly, lz;
    float mass;
  };
  const Case bad[] = {
    {0, 500, 200, 1.0f}, {1000, 0, 200, 1.0f}, {1000, 500, 0, 1.0f}, {-1, 500, 200, 1.0f},
    {1000, 500, 200, 0.0f}, {1000, 500, 200, -2.0f}, {1000, 500, 200, NAN},
    {1000, 500, 200, INFINITY},
  };
  for (const Case& c : bad) {
    EXPECT_THROW(Box(c.lx, c.ly, c.lz, c.mass), std::invalid_argument)
        << c.lx << " " << c.ly << " " << c.lz << " " << c.mass;
  }
  EXPECT_TRUE(ModelRegistry().isEmpty());
  Box smallest(1, 1, 1, 0.001f);
  EXPECT_FALSE(ModelRegistry().isEmpty());
}

TEST(Box, DestroyingItTakesItOutOfTheRegistryAndTheWorld)
{
  tolm::OdeWorld world;
  const int geometries = geometriesInSpace();
  dBodyID body = nullptr;
  {
    Box box(300, 300, 300, 1.0f);
    body = box.body();
    EXPECT_FALSE(ModelRegistry().isEmpty());
  }
  EXPECT_TRUE(ModelRegistry().isEmpty());
  EXPECT_FALSE(ModelRegistry().isCollidable(body));
  // No invisible obstacle is left behind for rays and other boxes.
  EXPECT_EQ(geometriesInSpace(), geometries);
}

TEST(Box, TakesTheSimulationLockUnlessItsThreadHoldsIt)
{
  tolm::SimulationScheduler scheduler;
  {
    // Held by this thread (as the worker holds it during an event): no second take.
    tolm::SimulationLockGuard held;
    Box inside(100, 100, 100, 1.0f);
    inside.setPosition(Position<long32>(10, 20, deg(0)));
    EXPECT_EQ(inside.position().x, 10);
  }

  // Held by another thread: the box waits for it.
  std::atomic<bool> built{false};
  scheduler.lock();
  auto other = std::async(std::launch::async, [&built] {
    Box waiting(100, 100, 100, 1.0f);
    built = true;
  });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE(built);
  scheduler.unlock();
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(built);
}

TEST(Box, StaysOnTheGroundWhileTheWorldSteps)
{
  tolm_test::DrivenClock clock;
  Box box(400, 400, 200, 3.0f);
  box.setPosition(Position<long32>(700, -300, deg(30)));
  ASSERT_TRUE(clock.advanceTo(500));
  const dReal* p = dBodyGetPosition(box.body());
  // Contacts with the ground hold it up (a fall would have gone ~1.2 m in 0.5 s).
  EXPECT_NEAR(p[2], 0.1, 0.01);
  const Position<long32> read = box.position();
  EXPECT_NEAR(read.x, 700, 5);
  EXPECT_NEAR(read.y, -300, 5);
  EXPECT_NEAR(read.angle.toRad(), Pi / 6, 0.01);
}

// Once the window's close has begun no box is built, and one dropped then (by a script that
// the close could not end, perhaps while process exit tears the world down) is left in place
// for that teardown.
TEST(Box, OnceTheCloseHasBegunNoneIsBuiltAndADroppedOneStaysForTheTeardown)
{
  const int geometries = geometriesInSpace();
  std::unique_ptr<Box> dropped(new Box(300, 300, 300, 1.0f));
  tolm::DeviceManager::beginClose();
  EXPECT_THROW(Box(100, 100, 100, 1.0f), std::runtime_error);
  EXPECT_EQ(ModelRegistry().entries().size(), 1u);

  dropped.reset();
  EXPECT_EQ(ModelRegistry().entries().size(), 1u);
  EXPECT_EQ(geometriesInSpace(), geometries + 1);
}
