#ifndef TOLM_BOX_H
#define TOLM_BOX_H

// A solid, collidable box that the settings script puts into the world: one body and one box
// geometry, drawn through the model registry. Sides in millimetres and mass in kilograms at
// this interface, metres inside the physics world. Building, placing and destroying one hold
// the simulation lock (taken unless this thread holds it already, as the worker does while an
// event's Lua function runs).

#include <memory>
#include "simulator/OdeModel.h"

namespace tolm
{
  class Box : public OdeModel
  {
  public:
    // Rests on the ground at the origin. Throws std::invalid_argument unless every side and
    // the mass are positive (the physics engine aborts on such a body), and std::runtime_error
    // once the window's close has begun (DeviceManager::beginClose).
    Box(long32 lx, long32 ly, long32 lz, float mass);
    // Leaves the registry first, then takes its body and geometry out of the world; once the
    // close has begun it leaves everything to the world's teardown at exit.
    ~Box() override;
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

    // Moves the box to (x, y) on the ground, turned by the heading; parent and fixed are unused.
    void setPosition(const Position<long32>& position, OdeModel* parent = nullptr,
                     bool fixed = false) override;
    // Millimetres truncated toward zero; the heading lies in (-pi/2, 3pi/2].
    Position<long32> position() override;
    void setPosition3d(const Point3d<long32>& point, double axisX, double axisY, double axisZ,
                       const Angle& angle, OdeModel* parent = nullptr, bool fixed = false) override;
    void position3d(long32& x, long32& y, long32& z, double& axisX, double& axisY,
                    double& axisZ) override;
    dBodyID body() override;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
