#ifndef TOLM_URG_MODEL_H
#define TOLM_URG_MODEL_H

// The simulated range finder's body in the physics world: two 60 x 60 x 22.5 mm boxes of
// 0.15 kg each, one above the other on a fixed joint, with a gap between them from which the
// laser rays start. The boxes are drawn 55 mm high and are not collidable, so they touch the
// ground only. Millimetres and radians at this interface, metres inside the world; every
// operation expects its caller to hold the simulation lock.

#include <memory>
#include <ode/ode.h>
#include "geometry/Angle.h"
#include "geometry/Point3d.h"
#include "geometry/Position.h"

namespace tolm
{
  class OdeModel;

  class UrgModel
  {
  public:
    // Nothing is built yet.
    UrgModel();
    // Takes both drawable entries out of the model registry and the box geometries out of the
    // space (left there they would stop other rays invisibly); bodies and joints stay in the
    // world until it closes.
    ~UrgModel();
    UrgModel(const UrgModel&) = delete;
    UrgModel& operator=(const UrgModel&) = delete;

    // Bodies, boxes, the joint between them and the drawable entries; once only (a second call
    // does nothing).
    void build();
    bool isBuilt() const;

    // Both boxes turned by the pose's heading and set down at (x, y); a parent adds its body's
    // position (not its heading). fixed joins the lower body to the parent's body, or to the
    // static world without a parent. Nothing before build().
    void setPosition(const Position<long32>& pose, OdeModel* parent, bool fixed);
    // Both boxes turned by angle about the axis, the lower one's centre half the height above
    // point; a parent adds its body's position and heading. fixed as for setPosition.
    void setPosition3d(const Point3d<long32>& point, double axisX, double axisY, double axisZ,
                       const Angle& angle, OdeModel* parent, bool fixed);
    // The lower body's x and y in mm, truncated toward zero; the heading is always 0.
    Position<long32> position() const;
    // The lower body (null before build()).
    dBodyID body() const;

    // Casts one ray of length_mm from the gap between the boxes, angle radians from the lower
    // body's x axis toward its y axis, and registers it with slot for this tick's collision
    // pass. False, and no ray, before build() or while the model registry is empty: no
    // collision pass would then destroy the ray before its slot goes away.
    bool castRay(int* slot, double angle, long32 length_mm);

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
