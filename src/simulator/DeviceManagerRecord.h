#ifndef TOLM_DEVICE_MANAGER_RECORD_H
#define TOLM_DEVICE_MANAGER_RECORD_H

// The one record behind every DeviceManager handle, shared by the port operations
// (DevicePorts.cpp) and the device operations (DeviceManager.cpp); private to those two.
// Its maps are read and changed under the simulation lock (SimulationLockGuard).

#include <map>
#include <string>
#include "simulator/Device.h"
#include "simulator/DeviceManager.h"
#include "simulator/OdeModel.h"
#include "simulator/SimulationScheduler.h"

namespace tolm
{
  namespace detail
  {
    // What the manager hands out for a name it does not hold: does nothing, is due every
    // 1000 ms if someone schedules it, sits at the origin and has no body.
    class DummyDevice : public Device, public OdeModel
    {
    public:
      DummyDevice() {}

      void setParameter(const char*, const char*) override {}
      void activate() override {}
      void execute() override {}
      int interval() override { return 1000; }

      void setPosition(const Position<long32>&, OdeModel* = nullptr, bool = false) override {}
      Position<long32> position() override { return Position<long32>(0, 0, deg(0)); }
      void setPosition3d(const Point3d<long32>&, double, double, double, const Angle&,
                         OdeModel* = nullptr, bool = false) override
      {
      }
      void position3d(long32&, long32&, long32&, double&, double&, double&) override {}
      dBodyID body() override { return nullptr; }
    };
  }

  struct DeviceManager::Record
  {
    // Ports from 9608 upwards; each number is handed out once.
    int nextPort = 9608;
    // Device path (compared byte for byte) to the port its simulated device listens on.
    std::map<std::string, int> ports;
    // The manager owns what this map points to; a name replaced by a later create is not
    // deleted (it keeps running, unreachable by name).
    std::map<std::string, Device*> devices;
    // The model part of each device by name (events are not models).
    std::map<std::string, OdeModel*> models;
    SimulationScheduler scheduler;
    // A frame under the root, made after the root and so destroyed before it.
    detail::DummyDevice dummy;

    // The process-wide record, created on the first call; emptied, not deleting the devices,
    // at exit.
    static Record* instance();
  };
}

#endif
