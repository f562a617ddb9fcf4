/*
 * Reads the physics world back through ODE's own getters to pin its settings and to show that
 * every OdeWorld handle leads to the same objects. World, space and ground are shared by the
 * process, so what a test adds to them stays there after its handle is gone.
 */
#include <gtest/gtest.h>

#include "simulator/OdeWorld.h"

using tolm::OdeWorld;

TEST(OdeWorld, EveryHandleReachesTheOneWorld)
{
  OdeWorld first;
  OdeWorld second;
  EXPECT_NE(first.world(), nullptr);
  EXPECT_EQ(first.world(), second.world());
  EXPECT_EQ(first.space(), second.space());
  EXPECT_EQ(first.ground(), second.ground());
  EXPECT_EQ(first.contactGroup(), second.contactGroup());
}

TEST(OdeWorld, IsBuiltWithGravityCfmHashSpaceAndGroundPlane)
{
  OdeWorld world;

  dVector3 gravity;
  dWorldGetGravity(world.world(), gravity);
  EXPECT_DOUBLE_EQ(gravity[0], 0.0);
  EXPECT_DOUBLE_EQ(gravity[1], 0.0);
  EXPECT_DOUBLE_EQ(gravity[2], -9.8);
  EXPECT_DOUBLE_EQ(dWorldGetCFM(world.world()), 1e-4);

  EXPECT_EQ(dSpaceGetClass(world.space()), dHashSpaceClass);
  // An ODE space is itself a geometry, which permits the cast; a null parent means it is not
  // nested in another space.
  EXPECT_EQ(dGeomGetSpace(reinterpret_cast<dGeomID>(world.space())), nullptr);

  dGeomID ground = world.ground();
  EXPECT_EQ(dGeomGetClass(ground), dPlaneClass);
  EXPECT_EQ(dGeomGetSpace(ground), world.space());
  EXPECT_EQ(dGeomGetBody(ground), nullptr);
  dVector4 plane;
  dGeomPlaneGetParams(ground, plane);
  EXPECT_DOUBLE_EQ(plane[0], 0.0);
  EXPECT_DOUBLE_EQ(plane[1], 0.0);
  // The parameters 0, 0, 1, 0 describe the plane z = 0 with its normal upwards.
  EXPECT_DOUBLE_EQ(plane[2], 1.0);
  EXPECT_DOUBLE_EQ(plane[3], 0.0);
  EXPECT_NE(world.contactGroup(), nullptr);
}

TEST(OdeWorld, BodiesAndGeometriesMadeInTheWorldLiveUntilExit)
{
  // Teardown at exit destroys what is still in the space and world; this process must end
  // cleanly with both left behind.
  OdeWorld world;
  dBodyID body = dBodyCreate(world.world());
  dGeomID box = dCreateBox(world.space(), 0.1, 0.1, 0.1);
  dGeomSetBody(box, body);
  // The ground plane and the box.
  EXPECT_EQ(dSpaceGetNumGeoms(world.space()), 2);
}
