#ifndef TOLM_ODE_WORLD_H
#define TOLM_ODE_WORLD_H

// Handle onto the one physics world: gravity (0, 0, -9.8), CFM 1e-4, one hash space, one contact
// group and the ground plane z = 0. Created on first use, torn down at process exit.
// Inside the world lengths are metres; callers hold the simulation lock.

#include <ode/ode.h>

namespace tolm
{
  class OdeWorld
  {
  public:
    OdeWorld();
    ~OdeWorld();

    dWorldID world() const;
    dSpaceID space() const;
    // The laser rays of a tick live apart from the world's space and are collided against it
    // only: in the one hash space every ray of a sweep, all starting at one point, was also
    // paired with every other ray, which cost more than the physics step.
    dSpaceID raySpace() const;
    dGeomID ground() const;
    dJointGroupID contactGroup() const;

  private:
    struct pImpl;
    pImpl* pimpl;
  };
}

#endif
