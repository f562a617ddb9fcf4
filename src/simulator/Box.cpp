#include "simulator/Box.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include "simulator/Color.h"
#include "simulator/DeviceManager.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationScheduler.h"
#include "geometry/Saturate.h"

namespace tolm
{
  namespace
  {
    const double HalfPi = 1.5707963267948966;

  }

  struct Box::pImpl
  {
    OdeWorld worldHandle;
    dWorldID world;
    dSpaceID space;
    dGeomID ground;
    ModelRegistry registry;
    ModelEntry entry;
    Color color;
    float size[3];
    float mass;
    dBodyID body;
    dGeomID geom;

    // Called with the simulation lock held.
    pImpl(long32 lx, long32 ly, long32 lz, float mass_)
      : world(worldHandle.world()), space(worldHandle.space()), ground(worldHandle.ground()),
        entry(), color{13.0f / 255.0f, 186.0f / 255.0f, 100.0f / 255.0f, 1.0f},
        size{static_cast<float>(lx / 1000.0), static_cast<float>(ly / 1000.0),
             static_cast<float>(lz / 1000.0)},
        mass(mass_), body(dBodyCreate(world)), geom(nullptr)
    {
      dMass m;
      dMassSetBoxTotal(&m, mass, size[0], size[1], size[2]);
      dBodySetMass(body, &m);
      geom = dCreateBox(space, size[0], size[1], size[2]);
      dGeomSetBody(geom, body);
      dBodySetPosition(body, 0, 0, 0.5 * size[2]);

      entry.shape = BoxShape;
      entry.body = body;
      entry.color[0] = color.r;
      entry.color[1] = color.g;
      entry.color[2] = color.b;
      entry.color[3] = color.a;
      entry.collidable = true;
      registry.addBox(&entry, size);
    }

    ~pImpl()
    {
      // Out of the registry before anything goes: the view and the worker read the entry.
      registry.remove(&entry);
      // The geometry goes as well: left in the space without its body it would still stop
      // laser rays and other boxes, invisibly.
      dGeomDestroy(geom);
      dBodyDestroy(body);
    }

    pImpl(const pImpl&) = delete;
    pImpl& operator=(const pImpl&) = delete;
  };

  Box::Box(long32 lx, long32 ly, long32 lz, float mass)
  {
    if (lx <= 0 || ly <= 0 || lz <= 0 || !(mass > 0.0f) || !std::isfinite(mass)) {
      throw std::invalid_argument("Box: sides and mass must be positive");
    }
    SimulationLockGuard guard;
    DeviceManager::refuseWhenClosing("Box");
    pimpl.reset(new pImpl(lx, ly, lz, mass));
  }

  Box::~Box()
  {
    // Once the close has begun a script that the close could not end may still drop a box,
    // even while process exit tears the world and the registry down: it is left to that
    // teardown then (the flag is read without the lock, which exit destroys last).
    if (DeviceManager::isClosing()) {
      (void)pimpl.release();
      return;
    }
    SimulationLockGuard guard;
    pimpl.reset();
  }

  void Box::setPosition(const Position<long32>& position, OdeModel*, bool)
  {
    SimulationLockGuard guard;
    dMatrix3 rotation;
    dRFromAxisAndAngle(rotation, 0, 0, 1, position.angle.toRad());
    dGeomSetRotation(pimpl->geom, rotation);
    dGeomSetPosition(pimpl->geom, position.x / 1000.0, position.y / 1000.0,
                     0.5 * pimpl->size[2]);
  }

  Position<long32> Box::position()
  {
    SimulationLockGuard guard;
    const dReal* p = dBodyGetPosition(pimpl->body);
    const dReal* R = dBodyGetRotation(pimpl->body);
    // R[0] is R00, R[4] is R10 (rows of four in ODE's layout).
    double heading = std::atan2(-R[0], R[4]) + HalfPi;
    // atan2 gives -pi for a negative zero (or rounding-small) first argument, as at -90 degrees;
    // the heading's range is (-pi/2, 3pi/2], so that end belongs to the other side.
    if (heading <= -HalfPi) {
      heading += 4 * HalfPi;
    }
    return Position<long32>(metresToMillimetres(p[0]), metresToMillimetres(p[1]), rad(heading));
  }

  void Box::setPosition3d(const Point3d<long32>&, double, double, double, const Angle&,
                          OdeModel*, bool)
  {
  }

  void Box::position3d(long32&, long32&, long32&, double&, double&, double&)
  {
  }

  dBodyID Box::body()
  {
    return pimpl->body;
  }
}
