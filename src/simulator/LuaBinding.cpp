#include "simulator/LuaBinding.h"

#include <lua.hpp>
#include <luabind/luabind.hpp>
#include "geometry/Angle.h"
#include "geometry/Point.h"
#include "geometry/Point3d.h"
#include "geometry/Position.h"
#include "geometry/Rect.h"
#include "simulator/Box.h"
#include "simulator/Cylinder.h"
#include "simulator/Device.h"
#include "simulator/DeviceManager.h"
#include "simulator/LuaHost.h"
#include "simulator/OdeModel.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/TuvakDrive_device.h"
#include "simulator/UrgDevice_device.h"
#include "simulator/gui/CameraViewManager.h"
#include "system/CycleTimer.h"
#include "system/system_delay.h"

namespace tolm
{
  namespace
  {
    bool bindingOpened = false;

    // An event's function runs on the scheduler worker, which holds the simulation lock and is
    // the only thread that advances simulated time: waiting there would never end (and delay
    // takes the lock again). So a delay that finds the lock held by its own thread returns at
    // once; everywhere else it is the system's delay.
    void scriptDelay(int msec)
    {
      if (SimulationScheduler::heldByThisThread()) {
        return;
      }
      delay(msec);
    }

    // A device that the script still holds is deleted by the window's close, and activating or
    // placing one builds its body model. So from the close on the members of devices and
    // models raise a Lua error instead; the check and the call share one hold of the lock,
    // which the close's deleteAll needs as well. (The members of a box or cylinder that Lua
    // still owns are refused too, their own setPosition included: nothing tells them apart
    // without touching the object.)
    void scriptActivate(Device& device)
    {
      SimulationLockGuard guard;
      DeviceManager::refuseWhenClosing("activate");
      device.activate();
    }

    void scriptSetPosition(OdeModel& model, const Position<long32>& position, OdeModel* parent,
                           bool fixed)
    {
      SimulationLockGuard guard;
      DeviceManager::refuseWhenClosing("setPosition");
      model.setPosition(position, parent, fixed);
    }

    Position<long32> scriptPosition(OdeModel& model)
    {
      SimulationLockGuard guard;
      DeviceManager::refuseWhenClosing("position");
      return model.position();
    }

    void scriptSetPosition3d(OdeModel& model, const Point3d<long32>& point, double axisX,
                             double axisY, double axisZ, const Angle& angle, OdeModel* parent,
                             bool fixed)
    {
      SimulationLockGuard guard;
      DeviceManager::refuseWhenClosing("setPosition3d");
      model.setPosition3d(point, axisX, axisY, axisZ, angle, parent, fixed);
    }

    // The native position3d fills six variables by reference and no model changes them; Lua
    // has no references, so a script passes six numbers and the call returns nothing.
    void scriptPosition3d(OdeModel& model, long32 x, long32 y, long32 z, double axisX,
                          double axisY, double axisZ)
    {
      SimulationLockGuard guard;
      DeviceManager::refuseWhenClosing("position3d");
      model.position3d(x, y, z, axisX, axisY, axisZ);
    }
  }

  lua_State* initBinding(lua_State* L, bool force)
  {
    if (!L) {
      L = LuaHost::state();
    }
    if (!bindingOpened || force) {
      // luabind keeps its registries with the main state and refuses to open on a thread (the
      // settings script's state is one); the thread shares that registry.
      lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
      lua_State* main = lua_tothread(L, -1);
      lua_pop(L, 1);
      luabind::open(main ? main : L);
      luabind::set_pcall_callback(errorHandler);
      bindingOpened = true;
    }
    return L;
  }

  void bindTiming(lua_State* L)
  {
    using namespace luabind;
    module(L)[
      def("delay", &scriptDelay),
      def("ticks", &ticks),
      class_<CycleTimer>("CycleTimer")
        .def(constructor<>())
        .def("waitMsec", &CycleTimer::waitMsec)
        .def("reset", &CycleTimer::reset)
        .def("setStrictCycle", &CycleTimer::setStrictCycle)
        .def("setCycleFps", &CycleTimer::setCycleFps)
        .def("cycleFps", &CycleTimer::cycleFps)
        .def("setCycleMsec", &CycleTimer::setCycleMsec)
        .def("cycleMsec", &CycleTimer::cycleMsec)
        .def("toNextCycleMsec", &CycleTimer::toNextCycleMsec)
    ];
  }

  void bindGeometry(lua_State* L)
  {
    using namespace luabind;
    using LongPosition = Position<long32>;
    using LongPoint = Point<long32>;
    using LongPoint3d = Point3d<long32>;
    using LongRect = Rect<long32>;
    using DoublePoint = Point<double>;
    using DoubleRect = Rect<double>;
    module(L)[
      def("rad", &rad),
      def("deg", &deg),
      class_<Angle>("Angle"),
      class_<LongPosition>("Position")
        .def(constructor<long32, long32, const Angle&>())
        .def_readwrite("x", &LongPosition::x)
        .def_readwrite("y", &LongPosition::y)
        .def_readwrite("angle", &LongPosition::angle)
        .def("deg", &LongPosition::deg)
        .def("rad", &LongPosition::rad),
      class_<DoubleRect>("fRect")
        .def(constructor<double, double, double, double>())
        .def_readwrite("x", &DoubleRect::x)
        .def_readwrite("y", &DoubleRect::y)
        .def_readwrite("w", &DoubleRect::w)
        .def_readwrite("h", &DoubleRect::h),
      class_<LongRect>("Rect")
        .def(constructor<long32, long32, long32, long32>())
        .def_readwrite("x", &LongRect::x)
        .def_readwrite("y", &LongRect::y)
        .def_readwrite("w", &LongRect::w)
        .def_readwrite("h", &LongRect::h),
      class_<LongPoint3d>("Point3d")
        .def(constructor<long32, long32, long32>())
        .def_readwrite("x", &LongPoint3d::x)
        .def_readwrite("y", &LongPoint3d::y)
        .def_readwrite("z", &LongPoint3d::z),
      class_<DoublePoint>("fPoint")
        .def(constructor<double, double>())
        .def_readwrite("x", &DoublePoint::x)
        .def_readwrite("y", &DoublePoint::y),
      class_<LongPoint>("Point")
        .def(constructor<long32, long32>())
        .def_readwrite("x", &LongPoint::x)
        .def_readwrite("y", &LongPoint::y)
    ];
  }

  void bindDevices(lua_State* L)
  {
    using namespace luabind;
    module(L)[
      class_<Device>("Device")
        .def("activate", &scriptActivate),
      class_<OdeModel>("OdeModel")
        .def("setPosition", &scriptSetPosition)
        .def("position", &scriptPosition)
        .def("setPosition3d", &scriptSetPosition3d)
        .def("position3d", &scriptPosition3d),
      // Both bases, so that a device is also accepted where a model is expected (a parent).
      class_<TuvakDrive_device, bases<Device, OdeModel>>("TuvakDrive_device"),
      class_<UrgDevice_device, bases<Device, OdeModel>>("UrgDevice_device"),
      class_<DeviceManager>("DeviceManager")
        .def(constructor<>())
        .def("createDevice", &DeviceManager::createDevice)
        .def("createEvent", &DeviceManager::createEvent)
        .def("device", &DeviceManager::device)
        .def("model", &DeviceManager::model),
      class_<CameraViewManager>("CameraViewManager")
        .def(constructor<>())
        .def("setInitialView", &CameraViewManager::setInitialView)
        .def("setBaseView", &CameraViewManager::setBaseView)
        .def("setView", &CameraViewManager::setView)
        .def("setScale", &CameraViewManager::setScale)
    ];
  }

  void bindModels(lua_State* L)
  {
    using namespace luabind;
    module(L)[
      // setPosition through the models' own wrapper, so that it is refused with them.
      class_<Cylinder, OdeModel>("Cylinder")
        .def(constructor<long32, long32, float>())
        .def("setPosition", &scriptSetPosition),
      class_<Box, OdeModel>("Box")
        .def(constructor<long32, long32, long32, float>())
        .def("setPosition", &scriptSetPosition)
    ];
  }
}
