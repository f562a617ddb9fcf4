#include "simulator/DeviceManager.h"

#include <atomic>
#include <cstring>
#include <lua.hpp>
#include <stdexcept>
#include <string>
#include <luabind/object.hpp>
#include "monitor/MonitorModeManager.h"
#include "simulator/DeviceManagerRecord.h"
#include "simulator/LuaHost.h"
#include "simulator/TuvakDrive_device.h"
#include "simulator/UrgDevice_device.h"
#include "system/log_printf.h"

namespace tolm
{
  namespace
  {
    // A Lua function of the settings script run every simulated millisecond. It runs on the
    // scheduler worker under the simulation lock, in the Lua state the script ran in.
    class Event_device : public Device
    {
    public:
      explicit Event_device(const luabind::object& function) : L(nullptr), ref(LUA_NOREF)
      {
        if (function.is_valid()) {
          L = function.interpreter();
          function.push(L);
          ref = luaL_ref(L, LUA_REGISTRYINDEX);
        }
      }

      // Runs with the simulation lock held by the device manager. A close that could not end
      // the settings script deletes events while the script may be inside the state on the
      // program thread: the reference is left then (the state is never closed).
      ~Event_device() override
      {
        if (L && !LuaHost::scriptRunsElsewhere()) {
          luaL_unref(L, LUA_REGISTRYINDEX, ref);
        }
      }

      void setParameter(const char*, const char*) override {}
      void activate() override {}

      void execute() override
      {
        // Members are copied first: the function may have this event deleted while it runs.
        lua_State* state = L;
        if (!state) {
          return;
        }
        const int top = lua_gettop(state);
        lua_rawgeti(state, LUA_REGISTRYINDEX, ref);
        if (!lua_toboolean(state, -1)) {
          lua_settop(state, top);
          return;
        }
        lua_pushcfunction(state, errorHandler);
        lua_insert(state, -2);
        // A failure has been logged by errorHandler; the error value is dropped with the rest.
        lua_pcall(state, 0, 0, top + 1);
        lua_settop(state, top);
      }

      int interval() override { return 1; }

    private:
      lua_State* L;
      int ref;
    };

    const char* orEmpty(const char* text)
    {
      return text ? text : "";
    }

    // Set once by the window's close, under the simulation lock. Atomic so that destructors
    // may read it without the lock at process exit.
    std::atomic<bool> closing{false};
  }

  void DeviceManager::createDevice(const char* device_path, const char* type, const char* name)
  {
    if (MonitorModeManager::object()->mode() == Playback) {
      return;
    }
    device_path = orEmpty(device_path);
    type = orEmpty(type);

    // Checked and built under one hold of the lock: a device whose port is taken before the
    // close begins is stored before the close's deleteAll, and none is made after it. A
    // constructor that throws (no port) leaves the maps as they were.
    SimulationLockGuard guard;
    refuseWhenClosing("DeviceManager::createDevice()");
    Device* made = nullptr;
    OdeModel* model = nullptr;
    if (std::strcmp(type, "TuvakDrive") == 0) {
      TuvakDrive_device* drive = new TuvakDrive_device(device_path);
      made = drive;
      model = drive;
    } else if (std::strcmp(type, "UrgDevice") == 0) {
      UrgDevice_device* urg = new UrgDevice_device(device_path);
      made = urg;
      model = urg;
    } else {
      logPrintf("DeviceManager::createDevice(): Unknown device: %s\n", type);
      return;
    }

    record->devices[orEmpty(name)] = made;
    record->models[orEmpty(name)] = model;
    record->scheduler.schedule(made);
  }

  void DeviceManager::createEvent(const luabind::object& function, const char* name)
  {
    SimulationLockGuard guard;
    refuseWhenClosing("DeviceManager::createEvent()");
    Device* event = new Event_device(function);
    record->devices[orEmpty(name)] = event;
    record->scheduler.schedule(event);
  }

  Device* DeviceManager::device(const char* name)
  {
    SimulationLockGuard guard;
    const auto found = record->devices.find(orEmpty(name));
    return found == record->devices.end() || closing ? &record->dummy : found->second;
  }

  OdeModel* DeviceManager::model(const char* name)
  {
    SimulationLockGuard guard;
    const auto found = record->models.find(orEmpty(name));
    return found == record->models.end() || closing ? &record->dummy : found->second;
  }

  void DeviceManager::deleteAll()
  {
    SimulationLockGuard guard;
    for (const auto& stored : record->devices) {
      record->scheduler.unschedule(stored.second);
      delete stored.second;
    }
    record->devices.clear();
    record->models.clear();
  }

  void DeviceManager::remove(const char* name)
  {
    SimulationLockGuard guard;
    const auto found = record->devices.find(orEmpty(name));
    if (found == record->devices.end()) {
      return;
    }
    Device* device = found->second;
    record->devices.erase(found);
    record->models.erase(orEmpty(name));
    record->scheduler.unschedule(device);
    delete device;
  }

  void DeviceManager::beginClose()
  {
    SimulationLockGuard guard;
    closing = true;
  }

  bool DeviceManager::isClosing()
  {
    return closing;
  }

  void DeviceManager::refuseWhenClosing(const char* operation)
  {
    if (closing) {
      throw std::runtime_error(std::string(operation) + ": the simulation is closing.");
    }
  }
}
