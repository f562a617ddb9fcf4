#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <lua.hpp>
#include <luabind/luabind.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include "DrivenClock.h"
#include "TempDir.h"
#include "monitor/MonitorModeManager.h"
#include "simulator/Device.h"
#include "simulator/DeviceManager.h"
#include "simulator/LuaBinding.h"
#include "simulator/LuaHost.h"
#include "simulator/OdeModel.h"
#include "simulator/TuvakDrive_device.h"
#include "simulator/UrgDevice_device.h"
#include "FreePorts.h"

// Each TEST runs in a process of its own, so ports start at 9608, the tick counter at 0 and the
// run mode is unset. Simulated time is driven from the test (no worker), so the events run on
// this thread under the lock that each iteration takes.

using tolm::Device;
using tolm::DeviceManager;
using tolm::LuaHost;
using tolm::OdeModel;

namespace
{
  class DeviceManagerTest : public ::testing::Test
  {
  protected:
    explicit DeviceManagerTest(int mode = tolm::Simulation)
    {
      tolm::MonitorModeManager::object()->setMode(mode);
      L = tolm::initBinding(LuaHost::state(), false);
      EXPECT_EQ(LuaHost::doString(L,
                                  "turns = 0\n"
                                  "function countTurns() turns = turns + 1 end\n"
                                  "function failingTurn()\n"
                                  "  turns = turns + 1\n"
                                  "  local missing\n"
                                  "  missing.field = 1\n"
                                  "end\n"),
                0);
    }

    ~DeviceManagerTest() override { manager.deleteAll(); }

    luabind::object global(const char* name) { return luabind::globals(L)[name]; }

    lua_Integer turns()
    {
      lua_getglobal(L, "turns");
      const lua_Integer value = lua_tointeger(L, -1);
      lua_pop(L, 1);
      return value;
    }

    // The ticks are run with standard error captured; returns what was written.
    std::string runTo(int tick)
    {
      testing::internal::CaptureStderr();
      EXPECT_TRUE(clock.advanceTo(tick));
      return testing::internal::GetCapturedStderr();
    }

    static bool isDummy(Device* device)
    {
      OdeModel* model = dynamic_cast<OdeModel*>(device);
      return device && model && device->interval() == 1000 && model->body() == nullptr &&
             DeviceManager().device("a name never stored") == device;
    }

    tolm_test::TempDir dir;
    lua_State* L = nullptr;
    tolm_test::DrivenClock clock;
    DeviceManager manager;
  };

  class PlaybackDeviceManagerTest : public DeviceManagerTest
  {
  protected:
    PlaybackDeviceManagerTest() : DeviceManagerTest(tolm::Playback) {}
  };
}

TEST_F(DeviceManagerTest, MakesTheDevicesOnConsecutivePortsAndGivesThemBackByName)
{
  // Another program may hold one of the ports; the devices then skip it.
  const int firstPort = tolm_test::firstFreePortFrom(9608);
  const int secondPort = tolm_test::firstFreePortFrom(firstPort + 1);

  manager.createDevice("/dev/ttyUSB0", "TuvakDrive", "drive");
  manager.createDevice("/dev/ttyACM0", "UrgDevice", "urg");
  EXPECT_EQ(manager.port("/dev/ttyUSB0"), firstPort);
  EXPECT_EQ(manager.port("/dev/ttyACM0"), secondPort);

  auto* urg = dynamic_cast<tolm::UrgDevice_device*>(manager.device("urg"));
  ASSERT_NE(urg, nullptr);
  EXPECT_EQ(manager.model("urg"), static_cast<OdeModel*>(urg));

  Device* device = manager.device("drive");
  auto* drive = dynamic_cast<tolm::TuvakDrive_device*>(device);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(manager.model("drive"), static_cast<OdeModel*>(drive));
  // Another handle reaches the same devices.
  EXPECT_EQ(DeviceManager().device("drive"), device);
  // Names and device paths are independent.
  EXPECT_TRUE(isDummy(manager.device("/dev/ttyUSB0")));
}

TEST_F(DeviceManagerTest, AnUnknownTypeIsReportedAndConsumesNoPort)
{
  const char* types[] = {"tuvakdrive", "TUVAKDRIVE", "urgdevice", "URGDEVICE", "TuvakDrive ",
                         " UrgDevice", "", "Box"};
  for (const char* type : types) {
    testing::internal::CaptureStderr();
    manager.createDevice("/dev/ttyUSB0", type, "unknown");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("DeviceManager::createDevice(): Unknown device: ") + type + "\n");
    EXPECT_TRUE(isDummy(manager.device("unknown"))) << type;
    EXPECT_EQ(dynamic_cast<Device*>(manager.model("unknown")), manager.device("unknown")) << type;
  }
  EXPECT_EQ(manager.port("/dev/ttyUSB0"), 0);
  EXPECT_EQ(manager.nextPort(), 9608);
}

TEST_F(DeviceManagerTest, TheDummyDeviceStandsInForNamesNeverStored)
{
  Device* device = manager.device("nothing here");
  OdeModel* model = manager.model("nothing here either");
  ASSERT_TRUE(isDummy(device));
  EXPECT_EQ(dynamic_cast<Device*>(model), device);
  EXPECT_EQ(manager.device(nullptr), device);

  device->activate();
  device->execute();
  const tolm::Position<tolm::long32> pose = model->position();
  EXPECT_EQ(pose.x, 0);
  EXPECT_EQ(pose.y, 0);
  EXPECT_EQ(pose.angle.toRad(), 0.0);
  EXPECT_EQ(model->body(), nullptr);
}

TEST_F(DeviceManagerTest, AnEventRunsItsFunctionEveryMillisecond)
{
  manager.createEvent(global("countTurns"), "counter");
  Device* event = manager.device("counter");
  EXPECT_EQ(event->interval(), 1);
  // Events are not models.
  EXPECT_TRUE(isDummy(dynamic_cast<Device*>(manager.model("counter"))));

  const int top = lua_gettop(L);
  EXPECT_EQ(runTo(10), "");
  EXPECT_EQ(turns(), 10);  // ticks 0 to 9
  EXPECT_EQ(runTo(35), "");
  EXPECT_EQ(turns(), 35);
  EXPECT_EQ(lua_gettop(L), top);
}

TEST_F(DeviceManagerTest, EventsOfNilFalseOrNoValueAreNeverCalled)
{
  ASSERT_EQ(LuaHost::doString(L, "notAFunction = false"), 0);
  manager.createEvent(luabind::object(), "empty");
  manager.createEvent(global("undefinedName"), "nil");
  manager.createEvent(global("notAFunction"), "false");
  manager.createEvent(global("countTurns"), "counter");

  const int top = lua_gettop(L);
  EXPECT_EQ(runTo(5), "");
  EXPECT_EQ(turns(), 5);
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_EQ(manager.device("nil")->interval(), 1);
}

TEST_F(DeviceManagerTest, AFailingEventLogsEveryTurnAndKeepsRunning)
{
  ASSERT_EQ(LuaHost::doString(L, "notCallable = 5"), 0);
  manager.createEvent(global("failingTurn"), "failing");

  const int top = lua_gettop(L);
  const std::string logged = runTo(3);
  EXPECT_EQ(turns(), 3);
  const std::string line =
      "[string \"turns = 0...\"]:6 [string \"turns = 0...\"]:6: attempt to index local "
      "'missing' (a nil value)\n";
  EXPECT_EQ(logged, line + line + line);
  EXPECT_EQ(lua_gettop(L), top);

  // A true value that cannot be called fails the same way, every turn.
  manager.remove("failing");
  manager.createEvent(global("notCallable"), "number");
  EXPECT_EQ(runTo(5), "attempt to call a number value\nattempt to call a number value\n");
  EXPECT_EQ(lua_gettop(L), top);
  EXPECT_EQ(turns(), 3);
}

TEST_F(DeviceManagerTest, AnEventOverADeviceNameHidesTheDeviceButNotItsModel)
{
  manager.createDevice("/dev/ttyUSB0", "TuvakDrive", "robot");
  Device* drive = manager.device("robot");
  OdeModel* model = manager.model("robot");
  ASSERT_NE(dynamic_cast<tolm::TuvakDrive_device*>(drive), nullptr);

  manager.createEvent(global("countTurns"), "robot");
  Device* event = manager.device("robot");
  EXPECT_NE(event, drive);
  EXPECT_EQ(dynamic_cast<tolm::TuvakDrive_device*>(event), nullptr);
  EXPECT_EQ(manager.model("robot"), model);

  // The hidden drive still runs; deleting everything leaves it alone but forgets its model.
  EXPECT_EQ(runTo(4), "");
  EXPECT_EQ(turns(), 4);
  manager.deleteAll();
  EXPECT_TRUE(isDummy(dynamic_cast<Device*>(manager.model("robot"))));
}

TEST_F(DeviceManagerTest, DeleteAllTwiceLeavesOnlyTheDummy)
{
  // Another program may hold one of the ports; the devices then skip it.
  const int firstPort = tolm_test::firstFreePortFrom(9608);

  manager.createDevice("/dev/ttyUSB0", "TuvakDrive", "drive");
  manager.createEvent(global("countTurns"), "counter");
  EXPECT_EQ(runTo(3), "");
  EXPECT_EQ(turns(), 3);

  manager.deleteAll();
  EXPECT_EQ(runTo(8), "");
  EXPECT_EQ(turns(), 3);  // no longer scheduled
  for (const char* name : {"drive", "counter"}) {
    EXPECT_TRUE(isDummy(manager.device(name))) << name;
    EXPECT_TRUE(isDummy(dynamic_cast<Device*>(manager.model(name)))) << name;
  }
  // The port map stays.
  EXPECT_EQ(manager.port("/dev/ttyUSB0"), firstPort);

  manager.deleteAll();
  EXPECT_TRUE(isDummy(manager.device("drive")));
  EXPECT_EQ(runTo(9), "");
  EXPECT_EQ(turns(), 3);
}

TEST_F(DeviceManagerTest, RemoveDeletesOnlyTheNamedOne)
{
  ASSERT_EQ(LuaHost::doString(L, "others = 0; function countOthers() others = others + 1 end"), 0);
  manager.createEvent(global("countTurns"), "counter");
  manager.createEvent(global("countOthers"), "other");
  EXPECT_EQ(runTo(2), "");

  manager.remove("counter");
  manager.remove("counter");
  manager.remove("never stored");
  manager.remove(nullptr);
  EXPECT_TRUE(isDummy(manager.device("counter")));
  EXPECT_EQ(runTo(6), "");
  EXPECT_EQ(turns(), 2);
  lua_getglobal(L, "others");
  EXPECT_EQ(lua_tointeger(L, -1), 6);
  lua_pop(L, 1);
}

TEST_F(DeviceManagerTest, AReplacedEventKeepsRunningUnreachable)
{
  ASSERT_EQ(LuaHost::doString(L, "others = 0; function countOthers() others = others + 1 end"), 0);
  manager.createEvent(global("countTurns"), "event");
  manager.createEvent(global("countOthers"), "event");
  EXPECT_EQ(runTo(4), "");
  EXPECT_EQ(turns(), 4);

  // Neither deleteAll nor remove reaches it any more.
  manager.deleteAll();
  EXPECT_EQ(runTo(6), "");
  EXPECT_EQ(turns(), 6);
  lua_getglobal(L, "others");
  EXPECT_EQ(lua_tointeger(L, -1), 4);
  lua_pop(L, 1);
}

TEST_F(PlaybackDeviceManagerTest, DevicesAreNotMadeButEventsAre)
{
  testing::internal::CaptureStderr();
  manager.createDevice("/dev/ttyUSB0", "TuvakDrive", "drive");
  manager.createDevice("/dev/ttyUSB0", "NoSuchType", "other");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(isDummy(manager.device("drive")));
  EXPECT_EQ(manager.port("/dev/ttyUSB0"), 0);
  EXPECT_EQ(manager.nextPort(), 9608);

  manager.createEvent(global("countTurns"), "counter");
  EXPECT_EQ(runTo(7), "");
  EXPECT_EQ(turns(), 7);
}

// The window's close has begun: nothing more is made (no port is taken for it), and what was
// stored is no longer handed out, since the close's deleteAll is about to delete it.
TEST_F(DeviceManagerTest, NothingIsMadeOnceTheCloseHasBegun)
{
  manager.createDevice("/dev/ttyUSB0", "TuvakDrive", "drive");
  manager.createEvent(global("countTurns"), "counter");
  const int next = manager.nextPort();
  DeviceManager::beginClose();
  EXPECT_TRUE(DeviceManager::isClosing());

  const std::function<void()> creates[] = {
    [this] { manager.createDevice("/dev/ttyACM0", "UrgDevice", "urg"); },
    [this] { manager.createDevice("/dev/ttyUSB1", "TuvakDrive", "drive"); },
    [this] { manager.createEvent(global("countTurns"), "late"); },
  };
  for (const auto& create : creates) {
    EXPECT_THROW(create(), std::runtime_error);
  }
  EXPECT_EQ(manager.port("/dev/ttyACM0"), 0);
  EXPECT_EQ(manager.port("/dev/ttyUSB1"), 0);
  EXPECT_EQ(manager.nextPort(), next + 1);
  for (const char* name : {"drive", "counter", "urg", "late"}) {
    EXPECT_TRUE(isDummy(manager.device(name))) << name;
    EXPECT_TRUE(isDummy(dynamic_cast<Device*>(manager.model(name)))) << name;
  }

  // What was stored still runs until deleteAll, which still deletes it.
  EXPECT_EQ(runTo(3), "");
  EXPECT_EQ(turns(), 3);
  manager.deleteAll();
  EXPECT_EQ(runTo(6), "");
  EXPECT_EQ(turns(), 3);
}

// The close may delete events while the settings script still runs in the state on the
// program thread: each event's reference is then left in the state, not released beside the
// script. Otherwise deleting an event lets its function be collected.
TEST_F(DeviceManagerTest, AnEventsReferenceIsLeftWhileAScriptRunsElsewhere)
{
  ASSERT_EQ(LuaHost::doString(L, "watched = setmetatable({}, {__mode = 'v'})"), 0);
  for (const bool scriptElsewhere : {true, false}) {
    SCOPED_TRACE(scriptElsewhere);
    ASSERT_EQ(LuaHost::doString(L, "watched[1] = function() end"), 0);
    manager.createEvent(luabind::object(global("watched")[1]), "event");

    std::promise<void> began;
    std::promise<void> release;
    std::thread script;
    if (scriptElsewhere) {
      script = std::thread([&began, &release] {
        LuaHost::beginScript();
        began.set_value();
        release.get_future().wait();
        LuaHost::endScript();
      });
      began.get_future().wait();
    }
    manager.deleteAll();
    if (scriptElsewhere) {
      release.set_value();
      script.join();
    }

    ASSERT_EQ(LuaHost::doString(L, "collectgarbage() kept = watched[1] ~= nil"), 0);
    lua_getglobal(L, "kept");
    EXPECT_EQ(lua_toboolean(L, -1) != 0, scriptElsewhere);
    lua_pop(L, 1);
  }
}
