#include "simulator/Cylinder.h"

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
    // Along the body's y axis, as the mass has always been given; the geometry stands along z.
    const int MassDirectionY = 2;

  }

  struct Cylinder::pImpl
  {
    OdeWorld worldHandle;
    dWorldID world;
    dSpaceID space;
    dGeomID ground;
    ModelRegistry registry;
    ModelEntry entry;
    Color color;
    float radius;
    float length;
    float mass;
    dBodyID body;
    dGeomID geom;

    // Called with the simulation lock held.
    pImpl(long32 radius_, long32 length_, float mass_)
      : world(worldHandle.world()), space(worldHandle.space()), ground(worldHandle.ground()),
        entry(), color{13.0f / 255.0f, 186.0f / 255.0f, 100.0f / 255.0f, 1.0f},
        radius(static_cast<float>(radius_ / 1000.0)), length(static_cast<float>(length_ / 1000.0)),
        mass(mass_), body(dBodyCreate(world)), geom(nullptr)
    {
      dMass m;
      dMassSetCylinderTotal(&m, mass, MassDirectionY, radius, length);
      dBodySetMass(body, &m);
      geom = dCreateCylinder(space, radius, length);
      dGeomSetBody(geom, body);
      dBodySetPosition(body, 0, 0, 0.5 * length);

      entry.shape = CylinderShape;
      entry.body = body;
      entry.color[0] = color.r;
      entry.color[1] = color.g;
      entry.color[2] = color.b;
      entry.color[3] = color.a;
      entry.collidable = true;
      registry.addCylinder(&entry, radius, length);
    }

    ~pImpl()
    {
      // Out of the registry before anything goes: the view and the worker read the entry.
      registry.remove(&entry);
      // The geometry goes as well: left in the space without its body it would still stop
      // laser rays and boxes, invisibly.
      dGeomDestroy(geom);
      dBodyDestroy(body);
    }

    pImpl(const pImpl&) = delete;
    pImpl& operator=(const pImpl&) = delete;
  };

  Cylinder::Cylinder(long32 radius, long32 length, float mass)
  {
    if (radius <= 0 || length <= 0 || !(mass > 0.0f) || !std::isfinite(mass)) {
      throw std::invalid_argument("Cylinder: radius, length and mass must be positive");
    }
    SimulationLockGuard guard;
    DeviceManager::refuseWhenClosing("Cylinder");
    pimpl.reset(new pImpl(radius, length, mass));
  }

  Cylinder::~Cylinder()
  {
    // Once the close has begun a script that the close could not end may still drop a cylinder,
    // even while process exit tears the world and the registry down: it is left to that
    // teardown then (the flag is read without the lock, which exit destroys last).
    if (DeviceManager::isClosing()) {
      (void)pimpl.release();
      return;
    }
    SimulationLockGuard guard;
    pimpl.reset();
  }

  void Cylinder::setPosition(const Position<long32>& position, OdeModel*, bool)
  {
    SimulationLockGuard guard;
    dGeomSetPosition(pimpl->geom, position.x / 1000.0, position.y / 1000.0, 0.5 * pimpl->length);
  }

  Position<long32> Cylinder::position()
  {
    SimulationLockGuard guard;
    const dReal* p = dBodyGetPosition(pimpl->body);
    return Position<long32>(metresToMillimetres(p[0]), metresToMillimetres(p[1]), rad(0));
  }

  void Cylinder::setPosition3d(const Point3d<long32>&, double, double, double, const Angle&,
                               OdeModel*, bool)
  {
  }

  void Cylinder::position3d(long32&, long32&, long32&, double&, double&, double&)
  {
  }

  dBodyID Cylinder::body()
  {
    return pimpl->body;
  }
}
