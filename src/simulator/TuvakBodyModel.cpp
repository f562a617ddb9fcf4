/*
 * Assembles a two-wheeled robot in the shared physics world: a chassis box, two wheels on
 * motorised hinges and a ball-jointed caster sphere. Motor commands become hinge speeds, the
 * physics steps turn the wheels, and the hinge angles are read back as encoder counts. Poses go in
 * and out in millimetres for the midpoint between the wheels, while the bodies are kept in metres
 * around the chassis centre, 0.07 behind it. Until build has run, setters do nothing and getters
 * return zero or null. Nothing here takes the simulation lock, so callers hold it around whatever
 * touches the world or the registry, destruction included.
 */
#include "simulator/TuvakBodyModel.h"

#include <cmath>
#include "geometry/MathUtils.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"

namespace tolm
{
  namespace
  {
    const double Pi = 3.141592653589793;
    // Lateral offset of each wheel and rearward offset of the caster from the chassis centre.
    const double WheelOffset = 0.1625;
    const double CasterOffset = 0.145;

    const int WheelCount = 2;
    // Encoder counts for one full turn of a wheel's hinge. Being odd, its integer half is 55367,
    // the limit encoderDelta uses to recognise a wrap.
    const int CountsPerTurn = 110735;

    // The wheel entries must stay consecutive and in wheel order, because build addresses them as
    // Wheel0Entry + i.
    enum EntryIndex { ChassisEntry = 0, Wheel0Entry = 1, Wheel1Entry = 2, CasterEntry = 3, EntryCount = 4 };

    void setColor(ModelEntry& entry, float r, float g, float b, float a)
    {
      entry.color[0] = r;
      entry.color[1] = g;
      entry.color[2] = b;
      entry.color[3] = a;
    }
  }

  struct TuvakBodyModel::pImpl
  {
    // Declared before world and space: members are initialised in this order, and those two are
    // read from it.
    OdeWorld ode;
    dWorldID world;
    dSpaceID space;

    // The registry keeps pointers to these elements, so they must not move or be freed while
    // registered.
    ModelEntry entries[EntryCount];

    dBodyID chassis = nullptr;
    dGeomID chassisGeom = nullptr;
    dBodyID wheel[WheelCount] = {nullptr, nullptr};
    dGeomID wheelGeom[WheelCount] = {nullptr, nullptr};
    dJointID hinge[WheelCount] = {nullptr, nullptr};
    dBodyID caster = nullptr;
    dGeomID casterGeom = nullptr;
    dJointID ball = nullptr;

    float maxWheelRadius;
    double wheelRadius[WheelCount];
    // Divisor of the motor speed in setMotor, so it must not be zero.
    double reduction[WheelCount];
    // Hinge angle in counts at the previous encoderDelta call; the initial 0 matches the zero
    // angle the hinges have when built.
    int lastReading[WheelCount];

    bool built = false;

    pImpl() : world(ode.world()), space(ode.space())
    {
      for (ModelEntry& entry : entries) {
        entry.shape = BoxShape;
        entry.body = nullptr;
        for (float& s : entry.size) {
          s = 0.0f;
        }
        setColor(entry, 0.0f, 0.0f, 0.0f, 1.0f);
        entry.collidable = false;
      }
      for (int i = 0; i < WheelCount; ++i) {
        // This radius only sets the height at which setPosition places the robot. The wheel bodies
        // in build have their own 0.0425, so a new radius has to be entered in both places.
        wheelRadius[i] = 0.0425;
        reduction[i] = 54.06989644970414;
        lastReading[i] = 0;
      }
      maxWheelRadius = static_cast<float>(std::fmax(wheelRadius[0], wheelRadius[1]));
    }

    static bool validWheel(int index) { return index >= 0 && index < WheelCount; }
  };

  TuvakBodyModel::TuvakBodyModel() : pimpl(new pImpl)
  {
  }

  TuvakBodyModel::~TuvakBodyModel()
  {
    pImpl& p = *pimpl;
    if (!p.built) {
      return;
    }
    ModelRegistry registry;
    // Entries leave the registry first, since it would otherwise hold pointers into memory freed
    // along with pimpl.
    for (ModelEntry& entry : p.entries) {
      registry.remove(&entry);
    }
    // Left in the world, an undrawn robot would keep driving on its last motor command and
    // still collide with the script's obstacles; a device may be removed while time runs.
    for (dJointID joint : {p.hinge[0], p.hinge[1], p.ball}) {
      dJointDestroy(joint);
    }
    for (dGeomID geom : {p.chassisGeom, p.wheelGeom[0], p.wheelGeom[1], p.casterGeom}) {
      dGeomDestroy(geom);
    }
    for (dBodyID body : {p.chassis, p.wheel[0], p.wheel[1], p.caster}) {
      dBodyDestroy(body);
    }
  }

  void TuvakBodyModel::build()
  {
    pImpl& p = *pimpl;
    if (p.built) {
      return;
    }
    dMass mass;

    p.chassis = dBodyCreate(p.world);
    dMassSetBoxTotal(&mass, 5.0, 0.18, 0.275, 0.02);
    dBodySetMass(p.chassis, &mass);
    p.chassisGeom = dCreateBox(p.space, 0.18, 0.275, 0.02);
    dGeomSetBody(p.chassisGeom, p.chassis);
    // A provisional pose above the ground. What matters is the relative layout, with wheels 0.015
    // and caster 0.01 above the chassis centre, which setPosition repeats.
    dBodySetPosition(p.chassis, 0.0, 0.0, 0.2);
    // Turns the wheels' y axis (their mass axis) onto the world's z, and their cylinder axis
    // (z) onto the world's y.
    dMatrix3 wheelRotation;
    dRFromAxisAndAngle(wheelRotation, 1.0, 0.0, 0.0, static_cast<float>(Pi / 2.0));

    for (int i = 0; i < WheelCount; ++i) {
      p.wheel[i] = dBodyCreate(p.world);
      dMassSetCylinderTotal(&mass, 0.2, 2, 0.0425, 0.01);
      dBodySetMass(p.wheel[i], &mass);
      p.wheelGeom[i] = dCreateCylinder(p.space, 0.0425, 0.01);
      dGeomSetBody(p.wheelGeom[i], p.wheel[i]);
      dBodySetRotation(p.wheel[i], wheelRotation);
    }
    dBodySetPosition(p.wheel[0], 0.07, -WheelOffset, 0.215);
    dBodySetPosition(p.wheel[1], 0.07, WheelOffset, 0.215);

    p.caster = dBodyCreate(p.world);
    dMassSetSphereTotal(&mass, 0.1, 0.038);
    dBodySetMass(p.caster, &mass);
    p.casterGeom = dCreateSphere(p.space, 0.038);
    dGeomSetBody(p.casterGeom, p.caster);
    dBodySetPosition(p.caster, -CasterOffset, 0.0, 0.21);

    // Joints are made only after every body has its position and rotation: ODE stores anchors and
    // axes relative to the bodies and takes their present orientation as hinge angle zero.
    for (int i = 0; i < WheelCount; ++i) {
      p.hinge[i] = dJointCreateHinge(p.world, nullptr);
      dJointAttach(p.hinge[i], p.chassis, p.wheel[i]);
      dJointSetHingeAxis(p.hinge[i], 0.0, 1.0, 0.0);
    }
    dJointSetHingeAnchor(p.hinge[0], 0.07, -WheelOffset, 0.215);
    dJointSetHingeAnchor(p.hinge[1], 0.07, WheelOffset, 0.215);

    p.ball = dJointCreateBall(p.world, nullptr);
    dJointAttach(p.ball, p.chassis, p.caster);
    dJointSetBallAnchor(p.ball, -CasterOffset, 0.0, 0.21);

    for (int i = 0; i < WheelCount; ++i) {
      // A hinge motor acts only with a non-zero maximum torque. As the target speed starts at
      // zero, the wheels are held still until the first setMotor.
      dJointSetHingeParam(p.hinge[i], dParamFMax, 100.0);
      dJointSetHingeParam(p.hinge[i], dParamFudgeFactor, 0.8);
    }

    // None collidable: the parts touch the ground and the script's obstacles, not each other.
    ModelRegistry registry;
    ModelEntry& chassisEntry = p.entries[ChassisEntry];
    chassisEntry.shape = BoxShape;
    chassisEntry.body = p.chassis;
    chassisEntry.collidable = false;
    setColor(chassisEntry, 70.0f / 255.0f, 140.0f / 255.0f, 198.0f / 255.0f, 1.0f);
    const float chassisSize[3] = {0.18f, 0.275f, 0.02f};
    registry.addBox(&chassisEntry, chassisSize);
    for (int i = 0; i < WheelCount; ++i) {
      ModelEntry& wheelEntry = p.entries[Wheel0Entry + i];
      wheelEntry.shape = CylinderShape;
      wheelEntry.body = p.wheel[i];
      wheelEntry.collidable = false;
      setColor(wheelEntry, 0.7f, 0.7f, 0.7f, 1.0f);
      registry.addCylinder(&wheelEntry, 0.0425f, 0.01f);
    }
    ModelEntry& casterEntry = p.entries[CasterEntry];
    casterEntry.shape = SphereShape;
    casterEntry.body = p.caster;
    casterEntry.collidable = false;
    setColor(casterEntry, 0.7f, 0.7f, 0.7f, 1.0f);
    registry.addSphere(&casterEntry, 0.038f);

    p.built = true;
  }

  bool TuvakBodyModel::isBuilt() const
  {
    return pimpl->built;
  }

  void TuvakBodyModel::setPosition(const Position<long32>& pose)
  {
    pImpl& p = *pimpl;
    if (!p.built) {
      return;
    }
    const double a = pose.angle.toRad();

    dMatrix3 chassisRotation;
    dRFromAxisAndAngle(chassisRotation, 0.0, 0.0, 1.0, static_cast<float>(a));
    // Moving a geometry that is attached to a body moves the body too, so the calls below place
    // the bodies themselves.
    dGeomSetRotation(p.chassisGeom, chassisRotation);

    // The wheels' axles point along (sin a, -cos a): the chassis turn followed by the build's
    // quarter turn about x, so both hinge angles read zero again.
    const Position<float> axle = rotate(Position<float>(-1.0f, 0.0f, rad(0.0)), rad(a + Pi / 2.0));
    dMatrix3 wheelRotation;
    dRFromZAxis(wheelRotation, axle.x, axle.y, 0.0);
    for (int i = 0; i < WheelCount; ++i) {
      dGeomSetRotation(p.wheelGeom[i], wheelRotation);
    }

    // From the wheel midpoint back to the chassis centre: a pose of (1000, 0) mm at angle 0 gives
    // cx = 0.93, cy = 0.
    const float cx = static_cast<float>(pose.x / 1000.0 - 0.07 * std::cos(a));
    const float cy = static_cast<float>(pose.y / 1000.0 - 0.07 * std::sin(a));
    // 0.0425 - 0.015 + 0.01 = 0.0375. The wheel centres then lie at 0.0525, so the robot starts
    // with its wheels 10 mm clear of the ground and drops onto it.
    const float cz = p.maxWheelRadius - 0.015f + 0.01f;
    dGeomSetPosition(p.chassisGeom, cx, cy, cz);

    const double wheelY[WheelCount] = {-WheelOffset, WheelOffset};
    for (int i = 0; i < WheelCount; ++i) {
      // The offsets must equal those in build, or the joints would start out pulled apart. At a
      // quarter turn, wheel 1's (0.07, 0.1625) becomes (-0.1625, 0.07).
      const Position<float> offset =
          rotate(Position<float>(0.07f, static_cast<float>(wheelY[i]), rad(0.0)), rad(a));
      dGeomSetPosition(p.wheelGeom[i], cx + offset.x, cy + offset.y, cz + 0.015f);
    }
    const Position<float> casterOffset =
        rotate(Position<float>(static_cast<float>(-CasterOffset), 0.0f, rad(0.0)), rad(a));
    dGeomSetPosition(p.casterGeom, cx + casterOffset.x, cy + casterOffset.y, cz + 0.01f);
  }

  Position<long32> TuvakBodyModel::position() const
  {
    const pImpl& p = *pimpl;
    if (!p.built) {
      return Position<long32>(0, 0, rad(0.0));
    }
    const dReal* r = dBodyGetRotation(p.chassis);
    const dReal* pos = dBodyGetPosition(p.chassis);
    // ODE's matrices are rows of four: r[0] is R[0][0], r[4] is R[1][0].
    const double h = std::atan2(-r[0], r[4]) + Pi / 2.0;
    const float ax = static_cast<float>(std::cos(h) * 0.07 + pos[0]);
    const float ay = static_cast<float>(std::sin(h) * 0.07 + pos[1]);
    // Truncation goes toward zero, so 999.9 mm reads as 999 and -0.5 mm as 0.
    const long32 x = static_cast<long32>(std::trunc(1000.0 * ax));
    const long32 y = static_cast<long32>(std::trunc(1000.0 * ay));
    return Position<long32>(x, y, rad(h));
  }

  dBodyID TuvakBodyModel::body() const
  {
    return pimpl->chassis;
  }

  dBodyID TuvakBodyModel::wheelBody(int index) const
  {
    return pImpl::validWheel(index) ? pimpl->wheel[index] : nullptr;
  }

  dBodyID TuvakBodyModel::casterBody() const
  {
    return pimpl->caster;
  }

  void TuvakBodyModel::setMotor(int index, int command)
  {
    pImpl& p = *pimpl;
    if (!p.built || !pImpl::validWheel(index)) {
      return;
    }
    // The hinge's rate is chassis minus wheel about +y, hence the negation.
    const double velocity = (-command / 32768.0) * 2.0 * Pi * 1000.0 / p.reduction[index];
    dJointSetHingeParam(p.hinge[index], dParamVel, static_cast<float>(velocity));
  }

  int TuvakBodyModel::encoderDelta(int index)
  {
    pImpl& p = *pimpl;
    if (!p.built || !pImpl::validWheel(index)) {
      return 0;
    }
    const int n = CountsPerTurn;
    const int reading = static_cast<int>(std::trunc(dJointGetHingeAngle(p.hinge[index]) * n / (2.0 * Pi)));
    // Rolling forward decreases the hinge angle.
    int delta = p.lastReading[index] - reading;
    // The hinge angle jumps between -Pi and Pi, so a difference beyond half a turn is taken as a
    // wrap. Going from -55000 to 55000 gives -110000, corrected to 735 counts forward. This holds
    // only if the wheel turns less than half a turn between calls, about 27 ms of simulated time
    // at a command of 32768.
    if (std::abs(delta) > n / 2) {
      delta += delta > 0 ? -n : n;
    }
    p.lastReading[index] = reading;
    return delta;
  }
}
