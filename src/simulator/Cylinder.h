#ifndef TOLM_CYLINDER_H
#define TOLM_CYLINDER_H

// A solid, collidable upright cylinder that the settings script puts into the world: one body
// and one cylinder geometry, drawn through the model registry. Radius and length in
// millimetres and mass in kilograms at this interface, metres inside the physics world.
// Building, placing and destroying one hold the simulation lock (taken unless this thread
// holds it already).

#include <memory>
#include "simulator/OdeModel.h"

namespace tolm
{
  class Cylinder : public OdeModel
  {
  public:
    // Stands on the ground at the origin. Throws std::invalid_argument unless radius, length
    // and mass are positive (the physics engine aborts on such a body), and std::runtime_error
    // once the window's close has begun (DeviceManager::beginClose).
    Cylinder(long32 radius, long32 length, float mass);
    // Once the close has begun it leaves its body and entry to the world's teardown at exit.
    ~Cylinder() override;
    Cylinder(const Cylinder&) = delete;
    Cylinder& operator=(const Cylinder&) = delete;

    // Moves the cylinder to (x, y) on the ground; its rotation, parent and fixed are unused.
    void setPosition(const Position<long32>& position, OdeModel* parent = nullptr,
                     bool fixed = false) override;
    // Millimetres truncated toward zero; the heading is always 0.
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
