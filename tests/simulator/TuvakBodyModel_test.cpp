/*
 * Checks a two-wheeled robot body with a caster against the ODE world it is built in. All but the
 * last test work without stepping the physics: they build, place, turn or command the model and
 * read the resulting bodies, hinges and registry entries directly. The last test replaces the
 * clock, steps the scheduler by hand and compares encoder counts with the distance the body
 * travelled. Model poses are whole millimetres, while ODE positions are metres, so 1000 in a pose
 * is 1.0 in a body check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>
#include <ode/ode.h>
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationClock.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/TuvakBodyModel.h"

using namespace tolm;

namespace
{
  const double Pi = 3.141592653589793;
  const int CountsPerTurn = 110735;

  int fakeNow = 0;
  int fakeClock()
  {
    return fakeNow;
  }

  // Simulated time without the worker: the test moves the clock and runs the worker's loop body.
  void startFakeClock()
  {
    setDefaultClockSource(fakeClock);
    SimulationScheduler().play();
  }

  // Moves the fake clock first, then runs iterations until scheduler time has caught up. The guard
  // caps the loop, at 110 iterations for 10 ms, so a scheduler that stands still fails the
  // assertion instead of hanging. A failed ASSERT leaves only this helper; the calling test
  // carries on.
  void runMs(int ms)
  {
    SimulationScheduler scheduler;
    fakeNow += ms;
    const int target = scheduler.now() + ms;
    for (int guard = 0; scheduler.now() < target && guard < 10 * ms + 10; ++guard) {
      SimulationScheduler::runIteration();
    }
    ASSERT_EQ(scheduler.now(), target);
  }

  // Takes the first joint in the wheel's list, so callers depend on no other joint, such as a
  // ground contact, being listed ahead of the hinge.
  dJointID hinge(const TuvakBodyModel& model, int wheel)
  {
    return dBodyGetJoint(model.wheelBody(wheel), 0);
  }

  void expectAt(dBodyID body, double x, double y, double z, const char* what)
  {
    const dReal* p = dBodyGetPosition(body);
    EXPECT_NEAR(p[0], x, 1e-6) << what;
    EXPECT_NEAR(p[1], y, 1e-6) << what;
    EXPECT_NEAR(p[2], z, 1e-6) << what;
  }

  // Turns wheel 0 about its axle by angle (positive rolls forward) from its build orientation.
  void turnWheel(const TuvakBodyModel& model, const dMatrix3 start, double angle)
  {
    dMatrix3 spin;
    dMatrix3 rotation;
    dRFromAxisAndAngle(spin, 0, 1, 0, angle);
    // With spin on the left the turn is about the world's y axis, which is the axle only while the
    // robot has heading 0. Starting from the saved orientation each time keeps rounding errors
    // from piling up over many steps.
    dMultiply0_333(rotation, spin, start);
    dBodySetRotation(model.wheelBody(0), rotation);
  }
}

TEST(TuvakBodyModel, NothingExistsBeforeBuild)
{
  TuvakBodyModel model;
  EXPECT_FALSE(model.isBuilt());
  EXPECT_EQ(model.body(), nullptr);
  EXPECT_EQ(model.wheelBody(0), nullptr);
  EXPECT_EQ(model.casterBody(), nullptr);
  // Commands given before build are dropped, not kept for later: the pose still reads 0
  // afterwards.
  model.setPosition(Position<long32>(100, 100, rad(1.0)));
  model.setMotor(0, 1000);
  EXPECT_EQ(model.encoderDelta(0), 0);
  EXPECT_EQ(model.position().x, 0);
  EXPECT_TRUE(ModelRegistry().isEmpty());
}

TEST(TuvakBodyModel, BuildRegistersFourPartsThatDoNotCollideWithEachOther)
{
  SimulationLockGuard guard;
  const dSpaceID space = OdeWorld().space();
  // The space may already hold other geoms, so the counts are compared with this baseline.
  const int geomsBefore = dSpaceGetNumGeoms(space);
  {
    TuvakBodyModel model;
    model.build();
    model.build();  // once only
    ASSERT_TRUE(model.isBuilt());
    EXPECT_EQ(dSpaceGetNumGeoms(space), geomsBefore + 4);

    const std::set<ModelEntry*> entries = ModelRegistry().entries();
    ASSERT_EQ(entries.size(), 4u);
    std::set<dBodyID> bodies;
    for (const ModelEntry* e : entries) {
      bodies.insert(e->body);
      EXPECT_FALSE(e->collidable);
      EXPECT_FALSE(ModelRegistry().isCollidable(e->body));
      if (e->body == model.body()) {
        EXPECT_EQ(e->shape, BoxShape);
        EXPECT_FLOAT_EQ(e->size[0], 0.18f);
        EXPECT_FLOAT_EQ(e->size[1], 0.275f);
        EXPECT_FLOAT_EQ(e->size[2], 0.02f);
        EXPECT_FLOAT_EQ(e->color[0], 70.0f / 255.0f);
        EXPECT_FLOAT_EQ(e->color[1], 140.0f / 255.0f);
        EXPECT_FLOAT_EQ(e->color[2], 198.0f / 255.0f);
      } else if (e->body == model.casterBody()) {
        EXPECT_EQ(e->shape, SphereShape);
        EXPECT_FLOAT_EQ(e->size[0], 0.038f);
        EXPECT_FLOAT_EQ(e->color[0], 0.7f);
      } else {
        EXPECT_EQ(e->shape, CylinderShape);
        EXPECT_FLOAT_EQ(e->size[0], 0.0425f);
        EXPECT_FLOAT_EQ(e->size[1], 0.01f);
        EXPECT_FLOAT_EQ(e->color[1], 0.7f);
      }
      EXPECT_FLOAT_EQ(e->color[3], 1.0f);
    }
    // Equality of the sets shows that each entry has a body of its own and that the cylinder
    // branch above saw exactly the two wheels.
    EXPECT_EQ(bodies, (std::set<dBodyID>{model.body(), model.wheelBody(0), model.wheelBody(1), model.casterBody()}));

    dMass mass;
    dBodyGetMass(model.body(), &mass);
    EXPECT_NEAR(mass.mass, 5.0, 1e-9);
    dBodyGetMass(model.wheelBody(1), &mass);
    EXPECT_NEAR(mass.mass, 0.2, 1e-9);
    EXPECT_EQ(dJointGetType(hinge(model, 0)), dJointTypeHinge);
    EXPECT_DOUBLE_EQ(dJointGetHingeParam(hinge(model, 0), dParamFMax), 100.0);
    EXPECT_DOUBLE_EQ(dJointGetHingeParam(hinge(model, 1), dParamFudgeFactor), 0.8);

    // Unplaced, before any step: the axle centre 70 mm ahead of the chassis at the origin.
    const Position<long32> pose = model.position();
    EXPECT_EQ(pose.x, 70);
    EXPECT_EQ(pose.y, 0);
    EXPECT_NEAR(pose.angle.toRad(), 0.0, 1e-6);
    expectAt(model.wheelBody(0), 0.07, -0.1625, 0.215, "wheel 0");
    expectAt(model.casterBody(), -0.145, 0.0, 0.21, "caster");
    EXPECT_NEAR(dJointGetHingeAngle(hinge(model, 0)), 0.0, 1e-9);
  }
  // The destructor takes the parts out of the registry and the world: no undrawn robot is left
  // to collide or drive.
  EXPECT_TRUE(ModelRegistry().isEmpty());
  EXPECT_EQ(dSpaceGetNumGeoms(space), geomsBefore);
}

TEST(TuvakBodyModel, PlacementPutsTheAxleCentreAtThePose)
{
  // Declared before the model, so the lock is still held when the model's destructor runs.
  SimulationLockGuard guard;
  TuvakBodyModel model;
  model.build();
  model.setPosition(Position<long32>(1000, 500, deg(90)));

  // At 90 degrees forward is +y. The chassis centre lies 70 mm behind the axle, 0.5 - 0.07 = 0.43,
  // and the caster another 145 mm back at 0.285. Wheel 0 is on the right, at +x. Its centre height
  // of 0.0525 with a radius of 0.0425 leaves 10 mm of air below it.
  expectAt(model.body(), 1.0, 0.43, 0.0375, "chassis");
  expectAt(model.wheelBody(0), 1.1625, 0.5, 0.0525, "wheel 0");
  expectAt(model.wheelBody(1), 0.8375, 0.5, 0.0525, "wheel 1");
  expectAt(model.casterBody(), 1.0, 0.285, 0.0475, "caster");
  const Position<long32> pose = model.position();
  // One millimetre of slack below, because a coordinate a hair under 1.0 m may be cut to 999.
  EXPECT_GE(pose.x, 999);
  EXPECT_LE(pose.x, 1000);
  EXPECT_GE(pose.y, 499);
  EXPECT_LE(pose.y, 500);
  EXPECT_NEAR(pose.angle.toRad(), Pi / 2, 1e-6);
  // The wheels are upright on their axles again: no hinge angle.
  EXPECT_NEAR(dJointGetHingeAngle(hinge(model, 0)), 0.0, 1e-6);
  EXPECT_NEAR(dJointGetHingeAngle(hinge(model, 1)), 0.0, 1e-6);

  struct Case
  {
    int degrees;
    double heading;  // read back in (-pi/2, 3pi/2]
  };
  // -90 degrees falls on the excluded end of the range and so reads back as 270, while -45 stays
  // negative.
  const Case cases[] = {{0, 0.0}, {45, Pi / 4}, {180, Pi}, {-90, 3 * Pi / 2}, {-45, -Pi / 4}};
  for (const Case& c : cases) {
    model.setPosition(Position<long32>(-2000, 300, deg(c.degrees)));
    const Position<long32> p = model.position();
    EXPECT_NEAR(p.x, -2000, 1) << c.degrees;
    EXPECT_NEAR(p.y, 300, 1) << c.degrees;
    EXPECT_NEAR(p.angle.toRad(), c.heading, 1e-6) << c.degrees;
    EXPECT_NEAR(dJointGetHingeAngle(hinge(model, 1)), 0.0, 1e-6) << c.degrees;
  }
}

TEST(TuvakBodyModel, EncoderCrossesTheSeamTheShortWay)
{
  SimulationLockGuard guard;
  TuvakBodyModel model;
  model.build();
  dMatrix3 start;
  // dBodyGetRotation points at the body's live matrix, which turnWheel overwrites, so the build
  // orientation must be copied. A dMatrix3 is stored as three rows of four, hence 12 values.
  std::copy(dBodyGetRotation(model.wheelBody(0)), dBodyGetRotation(model.wheelBody(0)) + 12, start);

  const double step = 0.3;
  // 0.3 rad is about 5287 counts. A seam crossing taken the long way would be off by a whole turn,
  // 110735 counts.
  const double expected = step * CountsPerTurn / (2 * Pi);
  long long total = 0;
  double angle = 0;
  // Three turns forward, through the seam each time, then back again.
  for (int i = 0; i < 63; ++i) {
    angle += step;
    turnWheel(model, start, angle);
    const int delta = model.encoderDelta(0);
    ASSERT_NEAR(delta, expected, 1.5) << i;
    total += delta;
  }
  // 63 steps make 18.9 rad, just over three turns. The sum may miss by only 2 counts, so the
  // rounding of single deltas must not accumulate.
  EXPECT_NEAR(total, angle * CountsPerTurn / (2 * Pi), 2);
  for (int i = 0; i < 63; ++i) {
    angle -= step;
    turnWheel(model, start, angle);
    ASSERT_NEAR(model.encoderDelta(0), -expected, 1.5) << i;
  }
  // The other wheel did not move, and other indices read nothing.
  EXPECT_EQ(model.encoderDelta(1), 0);
  EXPECT_EQ(model.encoderDelta(2), 0);
  EXPECT_EQ(model.encoderDelta(-1), 0);
}

TEST(TuvakBodyModel, MotorCommandSetsTheHingeVelocity)
{
  SimulationLockGuard guard;
  TuvakBodyModel model;
  model.build();
  model.setMotor(0, 3980);
  // Works out to about 14.11 rad/s. The hinge velocity has the opposite sign: forward is negative.
  const double wheelSpeed = 3980 / 32768.0 * 2 * Pi * 1000 / 54.06989644970414;
  EXPECT_NEAR(dJointGetHingeParam(hinge(model, 0), dParamVel), -wheelSpeed, 1e-5);
  EXPECT_NEAR(wheelSpeed * 0.0425, 0.6, 0.001);  // rim speed

  model.setMotor(0, 0);
  EXPECT_EQ(dJointGetHingeParam(hinge(model, 0), dParamVel), 0.0);
  // A zero command keeps the motor's force limit, so the wheel is actively held at rest and does
  // not roll freely.
  EXPECT_EQ(dJointGetHingeParam(hinge(model, 0), dParamFMax), 100.0);

  model.setMotor(1, -1000);
  // Indices outside 0 and 1 are ignored and must not disturb either real wheel.
  model.setMotor(2, 5000);
  model.setMotor(-1, 5000);
  EXPECT_GT(dJointGetHingeParam(hinge(model, 1), dParamVel), 0.0);
  EXPECT_EQ(dJointGetHingeParam(hinge(model, 0), dParamVel), 0.0);
  EXPECT_EQ(model.wheelBody(2), nullptr);
}

TEST(TuvakBodyModel, DrivingForwardRollsTheRobotAndCountsForward)
{
  startFakeClock();
  TuvakBodyModel model;
  {
    SimulationLockGuard guard;
    model.build();
    model.setPosition(Position<long32>(0, 0, deg(0)));
    model.setMotor(0, 3980);
    model.setMotor(1, 3980);
  }
  // Let it settle on the ground and reach speed.
  runMs(300);
  {
    SimulationLockGuard guard;
    // These reads are thrown away: they move the encoder baselines past the counts gathered while
    // dropping and speeding up.
    model.encoderDelta(0);
    model.encoderDelta(1);
    EXPECT_NEAR(dJointGetHingeAngleRate(hinge(model, 0)), -14.11, 0.2);
  }
  const Position<long32> before = model.position();
  long long counts[2] = {0, 0};
  for (int i = 0; i < 100; ++i) {
    runMs(10);
    // Taken after runMs and released at the end of each pass, so the scheduler is never stepped
    // with this lock held.
    SimulationLockGuard guard;
    for (int w = 0; w < 2; ++w) {
      const int d = model.encoderDelta(w);
      // 10 ms at about 14 rad/s: some 2500 counts, never a jump across the seam.
      ASSERT_GT(d, 1500) << i;
      ASSERT_LT(d, 3500) << i;
      counts[w] += d;
    }
  }
  const Position<long32> after = model.position();
  // One second at 0.6 m/s rim speed, along +x.
  EXPECT_NEAR(after.x - before.x, 600, 60);
  EXPECT_NEAR(after.y - before.y, 0, 20);
  EXPECT_NEAR(after.angle.toRad(), 0.0, 0.05);
  // Both wheels turned more than two whole turns, so each crossed the seam.
  EXPECT_GT(counts[0], 2 * CountsPerTurn);
  const double countsPerMm = CountsPerTurn / (2 * Pi * 42.5);
  // Compares distance by encoder with distance by body; the 30 mm leave room for wheel slip.
  EXPECT_NEAR(counts[1] / countsPerMm, after.x - before.x, 30);
}
