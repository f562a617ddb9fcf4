/*
 * Checks a simulated cylinder from both sides: its entry in the model registry and its ODE body
 * and geometry. Sizes and positions go in as thousandths of the world's unit, so a radius of 150
 * is read back from ODE as 0.15. The tests cover construction, moving, rejected arguments,
 * stepping under a driven clock, and destruction before and after the close begins. Lifetime tests
 * compare geometry counts with a baseline, so what the world already holds doesn't matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include "DrivenClock.h"
#include "simulator/Cylinder.h"
#include "simulator/DeviceManager.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationScheduler.h"

// Each TEST runs in a process of its own: the registry starts empty, the world holds the ground.

using tolm::Cylinder;
using tolm::deg;
using tolm::long32;
using tolm::ModelEntry;
using tolm::ModelRegistry;
using tolm::Position;

namespace
{
  int geometriesInSpace()
  {
    // Held until the count has been taken, as the guard is destroyed only after the return value
    // is computed.
    tolm::SimulationLockGuard guard;
    return dSpaceGetNumGeoms(tolm::OdeWorld().space());
  }
}

TEST(Cylinder, StandsUprightAtTheOriginAsACollidableEntry)
{
  Cylinder cylinder(150, 800, 4.0f);
  const auto entries = ModelRegistry().entries();
  // Must be fatal: the next line dereferences begin(), which is invalid on an empty set.
  ASSERT_EQ(entries.size(), 1u);
  ModelEntry* entry = *entries.begin();
  EXPECT_EQ(entry->shape, tolm::CylinderShape);
  EXPECT_EQ(entry->body, cylinder.body());
  EXPECT_TRUE(entry->collidable);
  EXPECT_FLOAT_EQ(entry->size[0], 0.15f);
  EXPECT_FLOAT_EQ(entry->size[1], 0.8f);
  EXPECT_FLOAT_EQ(entry->color[1], 186.0f / 255.0f);

  const dReal* p = dBodyGetPosition(cylinder.body());
  // Resting on the ground puts the centre at half the length: 0.8 / 2 = 0.4.
  EXPECT_NEAR(p[2], 0.4, 1e-7);
  dGeomID geom = dBodyGetFirstGeom(cylinder.body());
  ASSERT_NE(geom, nullptr);
  ASSERT_EQ(dGeomGetClass(geom), dCylinderClass);
  dReal radius = 0;
  dReal length = 0;
  dGeomCylinderGetParams(geom, &radius, &length);
  EXPECT_NEAR(radius, 0.15, 1e-7);
  EXPECT_NEAR(length, 0.8, 1e-7);

  // The mass is the total given, as a cylinder along the body's y axis.
  dMass mass;
  dBodyGetMass(cylinder.body(), &mass);
  EXPECT_NEAR(mass.mass, 4.0, 1e-6);
  // ODE stores the inertia as rows of four, so the diagonal is I[0], I[5], I[10]. Here Ixx = 4 *
  // (3 * 0.15² + 0.8²) / 12, about 0.236, against Iyy = 4 * 0.15² / 2 = 0.045.
  EXPECT_GT(mass.I[0], mass.I[5]);  // Ixx, about an axis across the cylinder
  EXPECT_NEAR(mass.I[0], mass.I[10], 1e-9);
}

TEST(Cylinder, MovesWithoutTurningAndAlwaysReadsHeadingZero)
{
  Cylinder cylinder(100, 500, 1.0f);
  dMatrix3 tilted;
  dRFromAxisAndAngle(tilted, 0, 0, 1, 0.3);
  dBodySetRotation(cylinder.body(), tilted);

  cylinder.setPosition(Position<long32>(-2500, 1250, deg(90)));
  const Position<long32> read = cylinder.position();
  EXPECT_EQ(read.x, -2500);
  EXPECT_EQ(read.y, 1250);
  EXPECT_EQ(read.angle.toRad(), 0.0);
  EXPECT_NEAR(dBodyGetPosition(cylinder.body())[2], 0.25, 1e-7);
  const dReal* R = dBodyGetRotation(cylinder.body());
  // Twelve values because a dMatrix3 is three rows of four, the fourth being padding.
  for (int i = 0; i < 12; ++i) {
    EXPECT_DOUBLE_EQ(R[i], tilted[i]) << i;
  }
}

TEST(Cylinder, RadiusLengthAndMassMustBePositive)
{
  EXPECT_THROW(Cylinder(0, 500, 1.0f), std::invalid_argument);
  EXPECT_THROW(Cylinder(100, 0, 1.0f), std::invalid_argument);
  EXPECT_THROW(Cylinder(-100, 500, 1.0f), std::invalid_argument);
  EXPECT_THROW(Cylinder(100, 500, 0.0f), std::invalid_argument);
  // NaN compares false with everything, so a plain "mass <= 0" test would let it through.
  EXPECT_THROW(Cylinder(100, 500, NAN), std::invalid_argument);
  EXPECT_TRUE(ModelRegistry().isEmpty());
}

TEST(Cylinder, DestroyingItTakesItOutOfTheRegistryAndTheWorld)
{
  tolm::OdeWorld world;
  const int geometries = geometriesInSpace();
  {
    Cylinder cylinder(100, 500, 1.0f);
    EXPECT_EQ(geometriesInSpace(), geometries + 1);
  }
  EXPECT_TRUE(ModelRegistry().isEmpty());
  EXPECT_EQ(geometriesInSpace(), geometries);
}

TEST(Cylinder, StaysStandingWhileTheWorldSteps)
{
  tolm_test::DrivenClock clock;
  Cylinder cylinder(200, 600, 2.0f);
  cylinder.setPosition(Position<long32>(-400, 900, deg(0)));
  ASSERT_TRUE(clock.advanceTo(500));
  EXPECT_NEAR(dBodyGetPosition(cylinder.body())[2], 0.3, 0.01);
  EXPECT_NEAR(cylinder.position().x, -400, 5);
  EXPECT_NEAR(cylinder.position().y, 900, 5);
}

// As for boxes: none is built once the close has begun, and a dropped one stays for the
// world's teardown at exit.
TEST(Cylinder, OnceTheCloseHasBegunNoneIsBuiltAndADroppedOneStaysForTheTeardown)
{
  const int geometries = geometriesInSpace();
  // On the heap so that the test can destroy it after the close has begun.
  std::unique_ptr<Cylinder> dropped(new Cylinder(100, 500, 1.0f));
  tolm::DeviceManager::beginClose();
  EXPECT_THROW(Cylinder(100, 500, 1.0f), std::runtime_error);

  dropped.reset();
  // One entry, and one geometry over the baseline, also show that the throwing constructor left
  // nothing behind.
  EXPECT_EQ(ModelRegistry().entries().size(), 1u);
  EXPECT_EQ(geometriesInSpace(), geometries + 1);
}
