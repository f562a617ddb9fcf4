#ifndef TOLM_TUVAK_DRIVE_DEVICE_H
#define TOLM_TUVAK_DRIVE_DEVICE_H

// The simulated Tuvak drive controller: a scheduled device that owns the controller's register
// block and the robot's body model, listens on a local TCP port for the drive driver and, every
// simulated millisecond, runs one controller cycle and then answers "run" packets. The
// firmware's state is process-wide, so a process holds at most one; a second one cannot get a
// port. Poses in mm and radians (the axle centre).

#include <memory>
#include "simulator/Device.h"
#include "simulator/OdeModel.h"

namespace tolm
{
  class TuvakDrive_device : public Device, public OdeModel
  {
  public:
    // Listens on the next free port from the device manager and registers it for the path;
    // throws std::runtime_error after 10 ports that could not be listened on.
    explicit TuvakDrive_device(const char* device_path);
    // Runs with the simulation lock held by the device manager; takes no lock.
    ~TuvakDrive_device() override;

    void setParameter(const char* key, const char* value) override;
    // Builds the body and initialises the register block (once); takes the simulation lock
    // unless this thread holds it.
    void activate() override;
    // One controller cycle, then the packets; nothing before activate().
    void execute() override;
    int interval() override;

    // Places the robot by its axle centre; parent and fixed are not used. Takes the simulation
    // lock unless this thread holds it.
    void setPosition(const Position<long32>& position, OdeModel* parent = nullptr,
                     bool fixed = false) override;
    Position<long32> position() override;
    void setPosition3d(const Point3d<long32>& point, double axisX, double axisY, double axisZ,
                       const Angle& angle, OdeModel* parent = nullptr, bool fixed = false) override;
    // Leaves the six variables unchanged.
    void position3d(long32& x, long32& y, long32& z, double& axisX, double& axisY,
                    double& axisZ) override;
    // The chassis; null before activate().
    dBodyID body() override;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
