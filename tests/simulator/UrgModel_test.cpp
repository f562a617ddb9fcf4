#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <ode/ode.h>
#include "DrivenClock.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeModel.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/UrgModel.h"

// Each TEST runs in a process of its own: the registry starts empty, the world holds the ground.
// Simulated time, where needed, is driven on the test's thread (DrivenClock), without the worker.

using namespace tolm;

namespace
{
  const double Pi = 3.14159265358979323846;
  const float Height = 0.055f;

  // A model with one free body, to stand in as a parent.
  class BodyModel : public OdeModel
  {
  public:
    BodyModel(double x, double y, double z, double yaw)
    {
      body_ = dBodyCreate(OdeWorld().world());
      dBodySetPosition(body_, x, y, z);
      dMatrix3 R;
      dRFromAxisAndAngle(R, 0, 0, 1, yaw);
      dBodySetRotation(body_, R);
    }
    // Stands for a model that owns body.
    explicit BodyModel(dBodyID body) : body_(body) {}
    void setPosition(const Position<long32>&, OdeModel*, bool) override {}
    Position<long32> position() override { return Position<long32>(); }
    void setPosition3d(const Point3d<long32>&, double, double, double, const Angle&, OdeModel*,
                       bool) override
    {
    }
    void position3d(long32&, long32&, long32&, double&, double&, double&) override {}
    dBodyID body() override { return body_; }

  private:
    dBodyID body_;
  };

  dBodyID upperBodyOf(UrgModel& model)
  {
    // The lower body's joints: the body joint to the upper body comes first.
    dBodyID lower = model.body();
    for (int i = 0; i < dBodyGetNumJoints(lower); ++i) {
      dJointID joint = dBodyGetJoint(lower, i);
      dBodyID other = dJointGetBody(joint, 1);
      if (dJointGetBody(joint, 0) == lower && other) {
        return other;
      }
    }
    return nullptr;
  }

  void expectAt(dBodyID body, double x, double y, double z, const char* what)
  {
    const dReal* p = dBodyGetPosition(body);
    EXPECT_NEAR(p[0], x, 1e-6) << what;
    EXPECT_NEAR(p[1], y, 1e-6) << what;
    EXPECT_NEAR(p[2], z, 1e-6) << what;
  }

  // The yaw of a body whose rotation is about the z axis only.
  double yawOf(dBodyID body)
  {
    const dReal* R = dBodyGetRotation(body);
    return std::atan2(R[4], R[0]);
  }

  int raysInSpace()
  {
    dSpaceID space = OdeWorld().raySpace();
    int rays = 0;
    for (int i = 0; i < dSpaceGetNumGeoms(space); ++i) {
      if (dGeomGetClass(dSpaceGetGeom(space, i)) == dRayClass) {
        ++rays;
      }
    }
    return rays;
  }

  // An obstacle without a body: it stays where it is put.
  dGeomID staticBox(double x, double y, double lx, double ly)
  {
    dGeomID geom = dCreateBox(OdeWorld().space(), lx, ly, 1.0);
    dGeomSetPosition(geom, x, y, 0.5);
    return geom;
  }
}

TEST(UrgModel, BuildMakesTwoJoinedBoxesDrawnAtFullHeight)
{
  SimulationLockGuard guard;
  ModelRegistry registry;
  dSpaceID space = OdeWorld().space();
  const int geomsBefore = dSpaceGetNumGeoms(space);
  {
    UrgModel model;
    EXPECT_FALSE(model.isBuilt());
    EXPECT_EQ(model.body(), nullptr);
    model.build();
    ASSERT_TRUE(model.isBuilt());

    dBodyID lower = model.body();
    ASSERT_NE(lower, nullptr);
    dBodyID upper = upperBodyOf(model);
    ASSERT_NE(upper, nullptr);
    ASSERT_NE(upper, lower);
    expectAt(lower, 0, 0, Height / 2.0f + 0.001f, "lower");
    expectAt(upper, 0, 0, 0.01f + Height + 0.001f, "upper");

    // Rigidly joined, in the order lower, upper.
    dJointID joint = dBodyGetJoint(lower, 0);
    EXPECT_EQ(dJointGetType(joint), dJointTypeFixed);
    EXPECT_EQ(dJointGetBody(joint, 0), lower);
    EXPECT_EQ(dJointGetBody(joint, 1), upper);

    for (dBodyID body : {lower, upper}) {
      dMass m;
      dBodyGetMass(body, &m);
      EXPECT_NEAR(m.mass, 0.15, 1e-6);
      dGeomID geom = dBodyGetFirstGeom(body);
      ASSERT_NE(geom, nullptr);
      ASSERT_EQ(dGeomGetClass(geom), dBoxClass);
      dVector3 sides;
      dGeomBoxGetLengths(geom, sides);
      EXPECT_NEAR(sides[0], 0.06, 1e-6);
      EXPECT_NEAR(sides[1], 0.06, 1e-6);
      EXPECT_NEAR(sides[2], 0.0225, 1e-6);
    }
    EXPECT_EQ(dSpaceGetNumGeoms(space), geomsBefore + 2);

    const std::set<ModelEntry*> entries = registry.entries();
    ASSERT_EQ(entries.size(), 2u);
    std::set<dBodyID> drawn;
    for (ModelEntry* entry : entries) {
      drawn.insert(entry->body);
      EXPECT_EQ(entry->shape, BoxShape);
      EXPECT_FLOAT_EQ(entry->size[0], 0.06f);
      EXPECT_FLOAT_EQ(entry->size[1], 0.06f);
      EXPECT_FLOAT_EQ(entry->size[2], 0.055f);
      EXPECT_FLOAT_EQ(entry->color[0], 0.3f);
      EXPECT_FLOAT_EQ(entry->color[1], 0.3f);
      EXPECT_FLOAT_EQ(entry->color[2], 0.3f);
      EXPECT_FLOAT_EQ(entry->color[3], 1.0f);
      EXPECT_FALSE(entry->collidable);
      EXPECT_FALSE(registry.isCollidable(entry->body));
    }
    EXPECT_EQ(drawn, (std::set<dBodyID>{lower, upper}));

    // A second build makes nothing new.
    model.build();
    EXPECT_EQ(model.body(), lower);
    EXPECT_EQ(registry.entries().size(), 2u);
    EXPECT_EQ(dSpaceGetNumGeoms(space), geomsBefore + 2);
  }
  // Gone from the registry and from the space with the model.
  EXPECT_TRUE(registry.isEmpty());
  EXPECT_EQ(dSpaceGetNumGeoms(space), geomsBefore);
}

TEST(UrgModel, UnbuiltModelIgnoresPlacingAndCastsNothing)
{
  SimulationLockGuard guard;
  UrgModel model;
  model.setPosition(Position<long32>(1000, 2000, deg(90)), nullptr, true);
  model.setPosition3d(Point3d<long32>(1, 2, 3), 0, 0, 1, deg(10), nullptr, true);
  const Position<long32> at = model.position();
  EXPECT_EQ(at.x, 0);
  EXPECT_EQ(at.y, 0);
  int slot = 1;
  EXPECT_FALSE(model.castRay(&slot, 0.0, 30000));
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(raysInSpace(), 0);
  EXPECT_FALSE(model.isBuilt());
}

TEST(UrgModel, SetPositionPlacesBothBoxesAndAddsOnlyTheParentsPosition)
{
  SimulationLockGuard guard;
  struct Case
  {
    long32 x, y;
    int headingDeg;
    bool withParent;
    double ex, ey, ez;   // expected lower body position, metres
  };
  // The parent sits at (0.5, 0.25, 0.1) turned by 30 degrees; its heading is not added.
  const Case cases[] = {
      {1000, 2000, 90, false, 1.0, 2.0, Height / 2.0f + 0.001f},
      {-250, 40, 0, false, -0.25, 0.04, Height / 2.0f + 0.001f},
      {1000, 2000, 45, true, 1.5, 2.25, Height / 2.0f + 0.001f + 0.1},
  };
  BodyModel parent(0.5, 0.25, 0.1, 30.0 * Pi / 180.0);
  for (const Case& c : cases) {
    UrgModel model;
    model.build();
    model.setPosition(Position<long32>(c.x, c.y, deg(c.headingDeg)), c.withParent ? &parent : nullptr,
                      false);
    expectAt(model.body(), c.ex, c.ey, c.ez, "lower");
    // The upper box goes a whole height above the lower one.
    expectAt(upperBodyOf(model), c.ex, c.ey, c.ez + Height, "upper");
    EXPECT_NEAR(yawOf(model.body()), c.headingDeg * Pi / 180.0, 1e-6);
    EXPECT_NEAR(yawOf(upperBodyOf(model)), c.headingDeg * Pi / 180.0, 1e-6);
    if (!c.withParent) {
      // The world holds single-precision metres and the read-out truncates: 40 mm reads 39.
      const Position<long32> at = model.position();
      EXPECT_EQ(at.x, static_cast<long32>(1000.0 * static_cast<float>(c.x / 1000.0)));
      EXPECT_EQ(at.y, static_cast<long32>(1000.0 * static_cast<float>(c.y / 1000.0)));
      EXPECT_EQ(at.angle.toRad(), 0.0);
    }
  }
}

TEST(UrgModel, SetPosition3dTurnsAboutTheAxisAndAddsTheParentsHeading)
{
  SimulationLockGuard guard;
  BodyModel parent(0.5, 0.25, 0.1, 30.0 * Pi / 180.0);
  {
    UrgModel model;
    model.build();
    model.setPosition3d(Point3d<long32>(1000, -500, 300), 0, 0, 1, deg(60), nullptr, false);
    expectAt(model.body(), 1.0, -0.5, 0.3 + Height / 2.0f, "lower, no parent");
    expectAt(upperBodyOf(model), 1.0, -0.5, 0.3 + Height / 2.0f + Height, "upper, no parent");
    EXPECT_NEAR(yawOf(model.body()), 60.0 * Pi / 180.0, 1e-6);
  }
  {
    UrgModel model;
    model.build();
    model.setPosition3d(Point3d<long32>(1000, -500, 300), 0, 0, 1, deg(60), &parent, false);
    expectAt(model.body(), 1.5, -0.25, 0.4 + Height / 2.0f, "lower, parent");
    // 60 degrees and the parent's 30.
    EXPECT_NEAR(yawOf(model.body()), Pi / 2.0, 1e-6);
  }
  {
    // Turned about the x axis: the lower body's z axis leans toward -y.
    UrgModel model;
    model.build();
    model.setPosition3d(Point3d<long32>(0, 0, 0), 1, 0, 0, deg(90), nullptr, false);
    const dReal* R = dBodyGetRotation(model.body());
    EXPECT_NEAR(R[2], 0.0, 1e-6);
    EXPECT_NEAR(R[6], -1.0, 1e-6);
    EXPECT_NEAR(R[10], 0.0, 1e-6);
  }
}

TEST(UrgModel, FixedPlacementJoinsTheLowerBodyToTheParentOrTheWorld)
{
  tolm_test::DrivenClock clock;
  UrgModel fixedModel;
  UrgModel looseModel;
  UrgModel onParent;
  BodyModel parent(2.0, 0.0, 0.5, 0.0);
  {
    SimulationLockGuard guard;
    fixedModel.build();
    looseModel.build();
    onParent.build();

    fixedModel.setPosition(Position<long32>(0, 0, deg(0)), nullptr, true);
    dBodyID lower = fixedModel.body();
    ASSERT_EQ(dBodyGetNumJoints(lower), 2);
    // Placing fixed again replaces the fixing joint; placing loose keeps it.
    fixedModel.setPosition(Position<long32>(0, 0, deg(0)), nullptr, true);
    EXPECT_EQ(dBodyGetNumJoints(lower), 2);
    fixedModel.setPosition(Position<long32>(0, 0, deg(0)), nullptr, false);
    EXPECT_EQ(dBodyGetNumJoints(lower), 2);
    dBodyID upper = upperBodyOf(fixedModel);
    int toWorld = 0;
    for (int i = 0; i < dBodyGetNumJoints(lower); ++i) {
      dJointID joint = dBodyGetJoint(lower, i);
      EXPECT_EQ(dJointGetType(joint), dJointTypeFixed);
      if (dJointGetBody(joint, 1) == nullptr) {
        ++toWorld;
      } else {
        EXPECT_EQ(dJointGetBody(joint, 1), upper);
      }
    }
    EXPECT_EQ(toWorld, 1);

    looseModel.setPosition(Position<long32>(1000, 0, deg(0)), nullptr, false);
    EXPECT_EQ(dBodyGetNumJoints(looseModel.body()), 1);

    onParent.setPosition(Position<long32>(0, 1000, deg(0)), &parent, true);
    EXPECT_TRUE(dAreConnected(onParent.body(), parent.body()));
    // A parent that is the model itself counts as none: fixed to the world, not to itself.
    BodyModel itself(looseModel.body());
    looseModel.setPosition(Position<long32>(1000, 0, deg(0)), &itself, false);
    expectAt(looseModel.body(), 1.0, 0.0, Height / 2.0f + 0.001f, "self as parent");
    BodyModel onParentItself(onParent.body());
    onParent.setPosition(Position<long32>(0, 1000, deg(0)), &onParentItself, true);
    EXPECT_FALSE(dAreConnected(onParent.body(), parent.body()));
    EXPECT_EQ(dBodyGetNumJoints(onParent.body()), 2);
  }
  const double fixedZ = dBodyGetPosition(fixedModel.body())[2];
  // The world steps while the registry holds the boxes: the loose model settles onto the
  // ground, the fixed one stays where it was put.
  ASSERT_TRUE(clock.advanceTo(300));
  EXPECT_NEAR(dBodyGetPosition(fixedModel.body())[2], fixedZ, 2e-3);
  EXPECT_LT(dBodyGetPosition(looseModel.body())[2], fixedZ - 0.01);
  EXPECT_GT(dBodyGetPosition(looseModel.body())[2], 0.005);
  clock.scheduler().stop();
}

TEST(UrgModel, RayRecordsTheNearestHitAlongTheLowerBodysAxes)
{
  tolm_test::DrivenClock clock;
  UrgModel model;
  struct Case
  {
    int headingDeg;      // the model's heading
    double angle;        // the ray's angle from the body's x axis
    long32 length;       // mm
    int low, high;       // the slot's expected range (1: no hit)
  };
  // Obstacles: a wall facing the model at x = 0.9 m, and a nearer and a farther box at +y.
  const Case cases[] = {
      {0, 0.0, 30000, 890, 909},
      {0, Pi, 30000, 1, 1},                // nothing behind
      {0, 0.0, 500, 1, 1},                 // too short to reach the wall
      {0, Pi / 2.0, 30000, 590, 609},      // the nearer of two boxes in line
      {90, 0.0, 30000, 590, 609},          // the body's x axis now points along +y
      {90, -Pi / 2.0, 30000, 890, 909},    // and its -y axis along +x
  };
  {
    SimulationLockGuard guard;
    model.build();
    staticBox(1.0, 0.0, 0.2, 0.6);
    staticBox(0.0, 0.7, 0.4, 0.2);
    staticBox(0.0, 1.5, 0.4, 0.2);
  }
  for (const Case& c : cases) {
    int slot = 1;
    {
      SimulationLockGuard guard;
      model.setPosition(Position<long32>(0, 0, deg(c.headingDeg)), nullptr, true);
      ASSERT_TRUE(model.castRay(&slot, c.angle, c.length));
      EXPECT_EQ(raysInSpace(), 1);
    }
    ASSERT_TRUE(clock.advanceTo(clock.now() + 1));
    EXPECT_GE(slot, c.low) << "heading " << c.headingDeg << " angle " << c.angle;
    EXPECT_LE(slot, c.high) << "heading " << c.headingDeg << " angle " << c.angle;
    // The ray lives for one tick only.
    SimulationLockGuard guard;
    EXPECT_EQ(raysInSpace(), 0);
  }
  clock.scheduler().stop();
}

TEST(UrgModel, NoRayWhileTheRegistryIsEmpty)
{
  // With nothing to step no collision pass runs, so a ray would outlive its slot.
  SimulationLockGuard guard;
  UrgModel model;
  model.build();
  ModelRegistry().clear();
  int slot = 1;
  EXPECT_FALSE(model.castRay(&slot, 0.0, 30000));
  EXPECT_EQ(raysInSpace(), 0);
  EXPECT_EQ(slot, 1);
}
