#ifndef TOLM_DEVICE_MANAGER_H
#define TOLM_DEVICE_MANAGER_H

// Handle onto the one registry of simulated devices: the TCP port of each device path, and the
// devices, events and models by name. The port operations live with the scheduler core
// (DevicePorts.cpp) so that the monitored drivers can look ports up without the simulator's
// devices; creation and deletion live in DeviceManager.cpp.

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

    void createDevice(const char* device_path, const char* type, const char* name);
    void createEvent(const luabind::object& function, const char* name);
    Device* device(const char* name);
    OdeModel* model(const char* name);
    void deleteAll();
    void remove(const char* name);

    struct Record;

  private:
    Record* record;
  };
}

#endif
