#ifndef TOLM_TUVAK_BODY_MODEL_H
#define TOLM_TUVAK_BODY_MODEL_H

// The two-wheeled robot as rigid bodies in the physics world: a box chassis, two motor-driven
// wheels on hinges (0 right, 1 left) and a caster ball on a ball joint. The drive controller's
// firmware turns the wheel motors and reads the wheel encoders (110735 counts per wheel turn).
// Inside the world lengths are metres; this interface takes and gives millimetres and radians,
// and its pose is that of the axle centre, 70 mm ahead of the chassis centre.

#include <memory>
#include <ode/ode.h>
#include "geometry/Position.h"

namespace tolm
{
  class TuvakBodyModel
  {
  public:
    // No bodies until build().
    TuvakBodyModel();
    // Takes the drawable entries out of the model registry and destroys the bodies, joints and
    // geometries. The caller holds the simulation lock; the world must still be open.
    ~TuvakBodyModel();
    TuvakBodyModel(const TuvakBodyModel&) = delete;
    TuvakBodyModel& operator=(const TuvakBodyModel&) = delete;

    // Creates bodies, geometries and joints and registers the four drawable entries; once only
    // (a second call does nothing). The caller holds the simulation lock.
    void build();
    bool isBuilt() const;

    // Puts the axle centre at (x, y) mm with the given heading, wheels upright on the ground
    // plane; velocities are kept. Nothing before build(). The caller holds the simulation lock.
    void setPosition(const Position<long32>& pose);
    // Axle-centre pose in mm (truncated) and the chassis heading in (-pi/2, 3pi/2].
    Position<long32> position() const;

    dBodyID body() const;
    // Wheel 0 or 1; null for any other index or before build().
    dBodyID wheelBody(int index) const;
    dBodyID casterBody() const;

    // Wheel motor target from a signed command: 32768 asks for 2*pi*1000/54.07 rad/s at the
    // wheel, positive rolling the robot toward the chassis's +x. Other indices are ignored.
    void setMotor(int index, int command);
    // Encoder counts the wheel turned since the previous call for it, positive forward; the
    // hinge angle's +-pi seam is crossed the short way. 0 for any other index.
    int encoderDelta(int index);

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
