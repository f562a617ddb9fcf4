/*
 * Turns named groups of points and line segments into fixed bodies in the physics world and lists
 * them in the model registry. Handles share a single static record, so a group added through one
 * can be removed through another. Adding creates a body, sets its pose, pins it with a joint, then
 * registers it and files it under its name; removal undoes this by name. The drawing calls take no
 * lock themselves, so the caller brackets them with lock and unlock to keep the scheduler's ticks
 * out.
 */
#include "simulator/MarkerDrawer.h"

#include <cmath>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <ode/ode.h>
#include "monitor/MonitorModeManager.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationScheduler.h"
#include "system/Thread.h"

namespace tolm
{
  namespace
  {
    const double MetresPerMillimetre = 1.0 / 1000.0;

    void copyColor(ModelEntry& entry, const Color& color)
    {
      entry.color[0] = color.r;
      entry.color[1] = color.g;
      entry.color[2] = color.b;
      entry.color[3] = color.a;
    }
  }

  // State behind the handles. It owns the entries, while the registry keeps plain pointers to
  // them, so an entry has to leave the registry before it is deleted.
  struct MarkerDrawer::pImpl
  {
    // Read once, when the record is made; a later change of mode goes unnoticed, which keeps lock
    // and unlock paired.
    int mode;
    // Made only when markers can exist: in None the drawer must not bring up the physics world.
    std::unique_ptr<OdeWorld> world_handle;
    // Stays null in None, so the public calls test active() before touching it.
    dWorldID world = nullptr;
    SimulationScheduler scheduler;
    ModelRegistry registry;
    std::multimap<std::string, ModelEntry*> markers;
    // Kept apart because destroying an ODE body does not destroy the joints attached to it.
    std::map<std::string, std::list<dJointID>> joints;

    pImpl() : mode(MonitorModeManager::object()->mode())
    {
      if (mode != None) {
        world_handle.reset(new OdeWorld);
        world = world_handle->world();
      }
    }

    // At exit the entries leave the registry before their storage goes; bodies and joints end
    // with the world.
    ~pImpl()
    {
      if (markers.empty()) {
        return;
      }
      // The worker may still be ticking here if it was started before the first handle was made.
      SimulationLockGuard guard;
      for (auto& marker : markers) {
        registry.remove(marker.second);
        delete marker.second;
      }
      markers.clear();
      joints.clear();
    }

    bool active() const { return mode != None; }

    // A body of default mass held in place by a fixed joint, in the group's joint list.
    ModelEntry* newMarker(int shape, const Color& color)
    {
      ModelEntry* entry = new ModelEntry();
      entry->shape = shape;
      entry->body = dBodyCreate(world);
      for (float& side : entry->size) {
        side = 0.0f;
      }
      copyColor(*entry, color);
      entry->collidable = false;
      return entry;
    }

    // Call it after the pose is set: dJointSetFixed stores the body's current pose relative to the
    // static world (the null second body). Without the joint, gravity would pull the marker down.
    void fix(const std::string& name, ModelEntry* entry)
    {
      dJointID joint = dJointCreateFixed(world, nullptr);
      dJointAttach(joint, entry->body, nullptr);
      dJointSetFixed(joint);
      joints[name].push_back(joint);
    }

    // The point is the cube's centre: size 20 at height 100 gives sides of 0.02 m centred at z =
    // 0.1 m.
    void addBox(const std::string& name, const Point<long32>& point, const Color& color,
                long32 size, long32 height)
    {
      ModelEntry* entry = newMarker(BoxShape, color);
      dBodySetPosition(entry->body, point.x * MetresPerMillimetre, point.y * MetresPerMillimetre,
                       height * MetresPerMillimetre);
      fix(name, entry);
      const float side = static_cast<float>(size * MetresPerMillimetre);
      const float sides[3] = {side, side, side};
      registry.addBox(entry, sides);
      markers.emplace(name, entry);
    }

    // An unknown name falls through both lookups and changes nothing.
    void remove(const std::string& name)
    {
      const auto group_joints = joints.find(name);
      if (group_joints != joints.end()) {
        for (dJointID joint : group_joints->second) {
          dJointDestroy(joint);
        }
        joints.erase(group_joints);
      }
      const auto range = markers.equal_range(name);
      for (auto it = range.first; it != range.second; ++it) {
        // The registry looks the body up through the entry, so the order is registry, body, entry.
        registry.remove(it->second);
        dBodyDestroy(it->second->body);
        delete it->second;
      }
      markers.erase(range.first, range.second);
    }

    static pImpl* instance()
    {
      // The members' constructors and the world handle finish first, so the statics they create
      // outlive this record at exit.
      static pImpl record;
      return &record;
    }
  };

  MarkerDrawer::MarkerDrawer() : pimpl(pImpl::instance()) {}

  MarkerDrawer::~MarkerDrawer() {}

  void MarkerDrawer::lock()
  {
    if (pimpl->active()) {
      // A stop point: a program redrawing its markers in a loop may make no other call at
      // which a close could end it. Ended here, it parks and never enters the section.
      Thread::testStop();
      // The lock is not re-entrant: a second call on the same thread without an unlock would hang.
      pimpl->scheduler.lock();
    }
  }

  void MarkerDrawer::unlock()
  {
    if (pimpl->active()) {
      pimpl->scheduler.unlock();
    }
  }

  // Three points give two cylinders; the last point is not joined back to the first. Repeated
  // calls with one name add to the group.
  void MarkerDrawer::addLines(const char* name, const std::vector<Point<long32>>& points,
                              const Color& color, long32 width, long32 height)
  {
    if (!pimpl->active() || !name || points.size() < 2) {
      return;
    }
    const std::string group(name);
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      const Point<long32>& p0 = points[i];
      const Point<long32>& p1 = points[i + 1];
      // In double: the difference of two 32-bit coordinates may not fit 32 bits.
      const double dx = static_cast<double>(p1.x) - p0.x;
      const double dy = static_cast<double>(p1.y) - p0.y;
      if (dx == 0.0 && dy == 0.0) {
        // A zero-length segment has no direction to lay a cylinder along.
        continue;
      }
      ModelEntry* entry = pimpl->newMarker(CylinderShape, color);
      const double length = std::sqrt(dx * dx + dy * dy) * MetresPerMillimetre;
      const double angle = std::atan2(dy, dx);
      // A body's position is its centre, so the cylinder sits at the segment's midpoint: from (0,
      // 0) to (300, 400) the length is 0.5 m and the centre (0.15, 0.2).
      dBodySetPosition(entry->body, p0.x * MetresPerMillimetre + std::cos(angle) * length * 0.5,
                       p0.y * MetresPerMillimetre + std::sin(angle) * length * 0.5,
                       height * MetresPerMillimetre);
      // A cylinder's axis is its body's z axis.
      dMatrix3 rotation;
      // Only the direction counts, so the millimetre differences need no scaling.
      dRFromZAxis(rotation, dx, dy, 0.0);
      dBodySetRotation(entry->body, rotation);
      pimpl->fix(group, entry);
      pimpl->registry.addCylinder(entry, static_cast<float>(width * MetresPerMillimetre * 0.5),
                                  static_cast<float>(length));
      pimpl->markers.emplace(group, entry);
    }
  }

  void MarkerDrawer::addPoints(const char* name, const std::vector<Point<long32>>& points,
                               const Color& color, long32 size, long32 height)
  {
    if (!pimpl->active() || !name) {
      return;
    }
    const std::string group(name);
    for (const Point<long32>& point : points) {
      pimpl->addBox(group, point, color, size, height);
    }
  }

  void MarkerDrawer::addPoint(const char* name, const Point<long32>& point, const Color& color,
                              long32 size, long32 height)
  {
    // The null test must come before the name is converted to std::string.
    if (!pimpl->active() || !name) {
      return;
    }
    pimpl->addBox(name, point, color, size, height);
  }

  void MarkerDrawer::remove(const char* name)
  {
    if (!pimpl->active() || !name) {
      return;
    }
    pimpl->remove(name);
  }

  void MarkerDrawer::removeAll()
  {
    if (!pimpl->active()) {
      return;
    }
    while (!pimpl->markers.empty()) {
      // A copy, since remove erases the element that holds this key. Each pass empties at least
      // one entry's group, so the loop ends.
      const std::string first = pimpl->markers.begin()->first;
      pimpl->remove(first);
    }
  }
}
