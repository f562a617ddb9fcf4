/*
 * Builds a two-box rigid body in the ODE world once, then moves it on request and casts measuring
 * rays from between the boxes. The other operations test whether the lower body exists, so before
 * build() they do nothing or give an empty result. Both setters convert millimetres to metres, add
 * the parent's position, place the geometries and only then make the fixing joint, which freezes
 * the pose it finds. The model registry is given the addresses of entries stored here, so they are
 * withdrawn before that storage is freed.
 */
#include "simulator/UrgModel.h"

#include <cmath>
#include <limits>
#include "simulator/ModelRegistry.h"
#include "simulator/OdeModel.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationScheduler.h"
#include "geometry/Saturate.h"

namespace tolm
{
  namespace
  {
    const double HalfPi = 1.5707963267948966;

    void fillEntry(ModelEntry& entry, dBodyID body)
    {
      entry.shape = BoxShape;
      entry.body = body;
      entry.color[0] = 0.3f;
      entry.color[1] = 0.3f;
      entry.color[2] = 0.3f;
      entry.color[3] = 1.0f;
      entry.collidable = false;
    }

    // Value initialisation zeroes the remaining members, so an entry holds no indeterminate values
    // before build() fills it.
    ModelEntry blankEntry()
    {
      ModelEntry entry = {};
      entry.color[3] = 1.0f;
      return entry;
    }
  }

  struct UrgModel::pImpl
  {
    // Must stay declared ahead of world and space: members are initialised in declaration order,
    // and those two are read from it.
    OdeWorld worldHandle;
    dWorldID world = worldHandle.world();
    dSpaceID space = worldHandle.space();
    ModelEntry upperEntry = blankEntry();
    ModelEntry lowerEntry = blankEntry();
    SimulationScheduler scheduler;
    ModelRegistry registry;
    dBodyID upperBody = nullptr;
    dGeomID upperGeom = nullptr;
    dBodyID lowerBody = nullptr;
    dGeomID lowerGeom = nullptr;
    dJointID bodyJoint = nullptr;
    float sideX = 0.0f;
    float sideY = 0.0f;
    float height = 0.055f;
    float mass = 0.3f;
    float gap = 0.01f;
    bool fixed = false;
    dJointID fixingJoint = nullptr;

    // The lower body doubles as the built flag, so no separate state can disagree with it.
    bool built() const { return lowerBody != nullptr; }

    // Each box carries half the mass; the two boxes and the gap make up the height.
    void makeBox(dBodyID& body, dGeomID& geom, double z)
    {
      // With a height of 0.055 and a gap of 0.01 this gives 0.0225 m per box.
      const float boxHeight = (height - gap) / 2.0f;
      body = dBodyCreate(world);
      dMass m;
      dMassSetBoxTotal(&m, mass / 2.0f, sideX, sideY, boxHeight);
      dBodySetMass(body, &m);
      geom = dCreateBox(space, sideX, sideY, boxHeight);
      dGeomSetBody(geom, body);
      dBodySetPosition(body, 0.0, 0.0, z);
    }

    // A parent whose body is one of ours (or none) counts as no parent: a joint from a body
    // to itself is refused by the physics engine.
    dBodyID parentBody(OdeModel* parent) const
    {
      dBodyID body = parent ? parent->body() : nullptr;
      if (body == lowerBody || body == upperBody) {
        return nullptr;
      }
      return body;
    }

    // Takes the lower box's centre in metres. Each geometry is attached to a body, so setting its
    // pose moves that body too.
    void place(double x, double y, double z, const dMatrix3 rotation)
    {
      dGeomSetRotation(upperGeom, rotation);
      dGeomSetRotation(lowerGeom, rotation);
      dGeomSetPosition(upperGeom, x, y, z + height);
      dGeomSetPosition(lowerGeom, x, y, z);
    }

    // Replaces an earlier fixing joint, so at most one exists. A null parent attaches the lower
    // body to the static world. dJointSetFixed records the current relative pose, so it has to
    // follow both the attachment and place().
    void fixTo(dBodyID parent)
    {
      if (fixingJoint) {
        dJointDestroy(fixingJoint);
      }
      fixingJoint = dJointCreateFixed(world, nullptr);
      dJointAttach(fixingJoint, lowerBody, parent);
      dJointSetFixed(fixingJoint);
      fixed = true;
    }
  };

  UrgModel::UrgModel() : pimpl(new pImpl)
  {
  }

  UrgModel::~UrgModel()
  {
    if (!pimpl->built()) {
      return;
    }
    // Out of the registry before the entries' storage goes: the view and the worker read it.
    pimpl->registry.remove(&pimpl->upperEntry);
    pimpl->registry.remove(&pimpl->lowerEntry);
    dGeomDestroy(pimpl->upperGeom);
    dGeomDestroy(pimpl->lowerGeom);
  }

  void UrgModel::build()
  {
    pImpl& p = *pimpl;
    if (p.built()) {
      return;
    }
    // Set before makeBox, which reads them: the sides are zero until here.
    p.sideX = 0.06f;
    p.sideY = 0.06f;
    p.height = 0.055f;
    p.mass = 0.3f;

    p.makeBox(p.upperBody, p.upperGeom, p.gap + p.height + 0.001f);
    p.makeBox(p.lowerBody, p.lowerGeom, p.height / 2.0f + 0.001f);

    // Joined after both boxes have their positions, since the joint keeps the offset found at that
    // moment.
    p.bodyJoint = dJointCreateFixed(p.world, nullptr);
    dJointAttach(p.bodyJoint, p.lowerBody, p.upperBody);
    dJointSetFixed(p.bodyJoint);

    // Drawn at the full height although each geometry is only (height - gap) / 2 high.
    const float size[3] = {p.sideX, p.sideY, p.height};
    fillEntry(p.upperEntry, p.upperBody);
    fillEntry(p.lowerEntry, p.lowerBody);
    p.registry.addBox(&p.upperEntry, size);
    p.registry.addBox(&p.lowerEntry, size);
  }

  bool UrgModel::isBuilt() const
  {
    return pimpl->built();
  }

  void UrgModel::setPosition(const Position<long32>& pose, OdeModel* parent, bool fixed)
  {
    pImpl& p = *pimpl;
    if (!p.built()) {
      return;
    }
    dMatrix3 rotation;
    dRFromAxisAndAngle(rotation, 0, 0, 1, pose.angle.toRad());
    // Single precision, as the rest of the model.
    float x = static_cast<float>(pose.x / 1000.0);
    float y = static_cast<float>(pose.y / 1000.0);
    // Without a parent the lower centre is at 0.0275 + 0.001 = 0.0285 m; a parent body at z = 0.1
    // raises it to 0.1285 m.
    float z = p.height / 2.0f + 0.001f;
    const dBodyID parentBody = p.parentBody(parent);
    if (parentBody) {
      const dReal* at = dBodyGetPosition(parentBody);
      x += static_cast<float>(at[0]);
      y += static_cast<float>(at[1]);
      z += static_cast<float>(at[2]);
    }
    p.place(x, y, z, rotation);
    if (fixed) {
      p.fixTo(parentBody);
    }
  }

  void UrgModel::setPosition3d(const Point3d<long32>& point, double axisX, double axisY,
                               double axisZ, const Angle& angle, OdeModel* parent, bool fixed)
  {
    pImpl& p = *pimpl;
    if (!p.built()) {
      return;
    }
    float x = static_cast<float>(point.x / 1000.0);
    float y = static_cast<float>(point.y / 1000.0);
    float z = static_cast<float>(point.z / 1000.0) + p.height / 2.0f;
    double turn = angle.toRad();
    const dBodyID parentBody = p.parentBody(parent);
    if (parentBody) {
      const dReal* at = dBodyGetPosition(parentBody);
      x += static_cast<float>(at[0]);
      y += static_cast<float>(at[1]);
      z += static_cast<float>(at[2]);
      // R[0] is R00 and R[4] is R10 (rows of four): the parent's yaw.
      const dReal* R = dBodyGetRotation(parentBody);
      // For a yaw t, R00 is cos t and R10 is sin t, so atan2(-cos t, sin t) is t minus a quarter
      // turn, which HalfPi restores. At t = 0: atan2(-1, 0) + HalfPi = 0; at a quarter turn:
      // atan2(0, 1) + HalfPi = HalfPi.
      turn += std::atan2(-R[0], R[4]) + HalfPi;
    }
    dMatrix3 rotation;
    dRFromAxisAndAngle(rotation, axisX, axisY, axisZ, turn);
    p.place(x, y, z, rotation);
    if (fixed) {
      p.fixTo(parentBody);
    }
  }

  Position<long32> UrgModel::position() const
  {
    if (!pimpl->built()) {
      return Position<long32>(0, 0, rad(0.0));
    }
    const dReal* at = dBodyGetPosition(pimpl->lowerBody);
    return Position<long32>(metresToMillimetres(at[0]), metresToMillimetres(at[1]), rad(0.0));
  }

  dBodyID UrgModel::body() const
  {
    return pimpl->lowerBody;
  }

  bool UrgModel::castRay(int* slot, double angle, long32 length_mm)
  {
    pImpl& p = *pimpl;
    if (!p.built() || !slot || length_mm <= 0 || p.registry.isEmpty()) {
      return false;
    }
    const dReal* upper = dBodyGetPosition(p.upperBody);
    const dReal* lower = dBodyGetPosition(p.lowerBody);
    // Columns 0 and 1 of the lower body's rotation: its x and y axes in the world.
    const dReal* R = dBodyGetRotation(p.lowerBody);
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    dGeomID ray = dCreateRay(OdeWorld().raySpace(), length_mm / 1000.0);
    // Starts midway between the two centres. The direction is c times the body's x axis plus s
    // times its y axis, so angle 0 points along x and a quarter turn along y, and the ray tilts
    // with the body.
    dGeomRaySet(ray, (upper[0] + lower[0]) / 2.0, (upper[1] + lower[1]) / 2.0,
                (upper[2] + lower[2]) / 2.0, c * R[0] + s * R[1], c * R[4] + s * R[5],
                c * R[8] + s * R[9]);
    p.scheduler.registerRay(slot, ray);
    return true;
  }
}
