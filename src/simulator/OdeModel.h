#ifndef TOLM_ODE_MODEL_H
#define TOLM_ODE_MODEL_H

// Something with a body in the physics world that the settings script can place.
// Poses in millimetres at this interface.

#include <ode/ode.h>
#include "geometry/Position.h"
#include "geometry/Point3d.h"

namespace tolm
{
  class OdeModel
  {
  public:
    virtual ~OdeModel();

    virtual void setPosition(const Position<long32>& position, OdeModel* parent = nullptr,
                             bool fixed = false) = 0;
    virtual Position<long32> position() = 0;
    virtual void setPosition3d(const Point3d<long32>& point, double axisX, double axisY,
                               double axisZ, const Angle& angle, OdeModel* parent = nullptr,
                               bool fixed = false) = 0;
    // Every model of the system leaves the six variables unchanged.
    virtual void position3d(long32& x, long32& y, long32& z, double& axisX, double& axisY,
                            double& axisZ) = 0;
    virtual dBodyID body() = 0;
  };
}

#endif
