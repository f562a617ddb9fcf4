#ifndef TOLM_MODEL_REGISTRY_H
#define TOLM_MODEL_REGISTRY_H

// Handle onto the process-wide list of drawable bodies. The view draws every entry, the
// physics steps only while the list holds one, and contacts between bodies arise only for
// bodies registered as collidable. Entries are owned by whoever adds them; callers hold the
// simulation lock.

#include <set>
#include <ode/ode.h>

namespace tolm
{
  enum ModelShape {
    BoxShape = 0,
    CylinderShape = 1,
    SphereShape = 2,
  };

  struct ModelEntry
  {
    int shape;         // ModelShape
    dBodyID body;
    float size[3];     // metres: box x, y, z; cylinder radius, length; sphere radius
    float color[4];    // r, g, b, a in 0..1
    bool collidable;
  };

  class ModelRegistry
  {
  public:
    ModelRegistry();
    ~ModelRegistry();

    void addBox(ModelEntry* entry, const float size[3]);
    void addCylinder(ModelEntry* entry, float radius, float length);
    void addSphere(ModelEntry* entry, float radius);
    void remove(ModelEntry* entry);
    bool isCollidable(dBodyID body) const;
    bool isEmpty() const;
    void clear();
    // A snapshot, in address order.
    std::set<ModelEntry*> entries() const;

  private:
    struct pImpl;
    pImpl* pimpl;
  };
}

#endif
