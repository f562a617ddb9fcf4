#include "simulator/OdeWorld.h"

namespace tolm
{
  // The one world. A function-local static: made on the first handle, torn down (with ODE) at
  // exit after everything created later, so the scheduler's worker is gone by then.
  struct OdeWorld::pImpl
  {
    dWorldID world;
    dSpaceID space;
    dSpaceID raySpace;
    dJointGroupID contactGroup;
    dGeomID ground;

    pImpl()
    {
      dInitODE();
      world = dWorldCreate();
      space = dHashSpaceCreate(nullptr);
      raySpace = dSimpleSpaceCreate(nullptr);
      contactGroup = dJointGroupCreate(0);
      ground = dCreatePlane(space, 0, 0, 1, 0);
      dWorldSetGravity(world, 0, 0, -9.8);
      dWorldSetCFM(world, 1e-4);
    }

    ~pImpl()
    {
      // The space takes its geometries (the ground among them) with it, the world its bodies.
      dSpaceDestroy(raySpace);
      dSpaceDestroy(space);
      dJointGroupDestroy(contactGroup);
      dWorldDestroy(world);
      dCloseODE();
    }

    pImpl(const pImpl&) = delete;
    pImpl& operator=(const pImpl&) = delete;

    static pImpl* instance()
    {
      static pImpl record;
      return &record;
    }
  };

  OdeWorld::OdeWorld() : pimpl(pImpl::instance())
  {
  }

  OdeWorld::~OdeWorld()
  {
  }

  dWorldID OdeWorld::world() const
  {
    return pimpl->world;
  }

  dSpaceID OdeWorld::space() const
  {
    return pimpl->space;
  }

  dSpaceID OdeWorld::raySpace() const
  {
    return pimpl->raySpace;
  }

  dGeomID OdeWorld::ground() const
  {
    return pimpl->ground;
  }

  dJointGroupID OdeWorld::contactGroup() const
  {
    return pimpl->contactGroup;
  }
}
