/*
 * Hands out port numbers and keeps the path-to-port map in one static record, which each handle's
 * constructor fetches and the simulation lock guards, so a port registered through one handle is
 * found through another.
 */
#include "simulator/DeviceManager.h"

#include "simulator/DeviceManagerRecord.h"

namespace tolm
{
  DeviceManager::Record* DeviceManager::Record::instance()
  {
    static Record record;
    return &record;
  }

  DeviceManager::DeviceManager() : record(Record::instance())
  {
  }

  DeviceManager::~DeviceManager()
  {
  }

  int DeviceManager::nextPort()
  {
    SimulationLockGuard guard;
    return record->nextPort++;
  }

  void DeviceManager::registerPort(const char* device_path, int port)
  {
    // A null pointer cannot become the map's std::string key.
    if (!device_path) {
      return;
    }
    SimulationLockGuard guard;
    record->ports[device_path] = port;
  }

  int DeviceManager::port(const char* device_path)
  {
    if (!device_path) {
      return 0;
    }
    SimulationLockGuard guard;
    const auto found = record->ports.find(device_path);
    return found == record->ports.end() ? 0 : found->second;
  }
}
