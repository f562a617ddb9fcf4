#ifndef TOLM_DEVICE_MANAGER_H
#define TOLM_DEVICE_MANAGER_H

// Handle onto the one registry of simulated devices: the TCP port of each device path, and the
// devices, events and models by name. The port operations live with the scheduler core
// (DevicePorts.cpp) so that the monitored drivers can look ports up without the simulator's
// devices; creation and deletion live in DeviceManager.cpp.
//
// The window's close calls beginClose before it ends the program thread. From then on the
// simulated world takes nothing new (devices, events, boxes, cylinders, device models), so
// that nothing is made after the close's deleteAll by a settings script that is still running.

namespace luabind
{
  namespace adl
  {
    class object;
  }
  using adl::object;
}

namespace tolm
{
  class Device;
  class OdeModel;

  class DeviceManager
  {
  public:
    DeviceManager();
    ~DeviceManager();

    // Ports from 9608 upwards; every call consumes a number.
    int nextPort();
    void registerPort(const char* device_path, int port);
    // 0 for a path without a simulated device.
    int port(const char* device_path);

    // Both throw std::runtime_error once the close has begun (a Lua error of the call).
    void createDevice(const char* device_path, const char* type, const char* name);
    void createEvent(const luabind::object& function, const char* name);
    // The dummy device once the close has begun: what was stored is about to be deleted.
    Device* device(const char* name);
    OdeModel* model(const char* name);
    void deleteAll();
    void remove(const char* name);

    // Marks the close as begun, for the rest of the process (takes the lock unless held).
    static void beginClose();
    // Whether the close has begun. Ask with the simulation lock held and build under the same
    // hold, so that what is built is stored before the close's deleteAll can run.
    static bool isClosing();
    // Throws std::runtime_error "<operation>: the simulation is closing." once the close has
    // begun; the same conditions as isClosing.
    static void refuseWhenClosing(const char* operation);

    struct Record;

  private:
    Record* record;
  };
}

#endif
