#ifndef TOLM_URG_DEVICE_DEVICE_H
#define TOLM_URG_DEVICE_DEVICE_H

// The simulated Hokuyo URG range finder: a scheduled device with a two-box body (UrgModel) that
// listens on a local TCP port for one client and answers its SCIP 2.0 requests (QT, BM, PP, SS,
// GD; others get no reply). A virtual beam turns once per scan period (25 ms for the UTM-30LX
// profile, 100 ms for URG-04LX) and casts one ray per requested step as it passes; requests are
// read once per turn, so a GD is answered one full turn after it is read. Millimetres,
// milliseconds of simulated time.

#include <memory>
#include "simulator/Device.h"
#include "simulator/OdeModel.h"

namespace tolm
{
  class UrgDevice_device : public Device, public OdeModel
  {
  public:
    // Listens on the next free port from the device manager and registers it for the path;
    // after ten ports that cannot be listened on, logs "UrgDevice_device(): fail assign port."
    // and throws std::runtime_error (nothing is registered).
    explicit UrgDevice_device(const char* device_path);
    // Stops listening and drops the client. Runs with the simulation lock held by the device
    // manager; takes no lock.
    ~UrgDevice_device() override;

    // "Type": "URG-04LX" picks that profile at the next activate(); other keys are ignored.
    void setParameter(const char* key, const char* value) override;
    // Chooses the profile, resets the tick counter and builds the body. Takes the simulation
    // lock unless this thread holds it.
    void activate() override;
    // One millisecond: accept a client, then sweep, reply or wait. Worker only, lock held.
    void execute() override;
    int interval() override;

    // Placing builds the body first when activate() has not. Take the simulation lock unless
    // this thread holds it.
    void setPosition(const Position<long32>& position, OdeModel* parent = nullptr,
                     bool fixed = false) override;
    Position<long32> position() override;
    void setPosition3d(const Point3d<long32>& point, double axisX, double axisY, double axisZ,
                       const Angle& angle, OdeModel* parent = nullptr, bool fixed = false) override;
    // Leaves the six variables unchanged.
    void position3d(long32& x, long32& y, long32& z, double& axisX, double& axisY,
                    double& axisZ) override;
    // The lower box's body; null before the body is built.
    dBodyID body() override;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
