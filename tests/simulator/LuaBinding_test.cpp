/*
 * Runs Lua scripts through the simulator's binding and checks the effect from both sides: in Lua
 * through globals, and in C++ through DeviceManager, ModelRegistry and the camera. The fixture
 * binds the four groups on a new thread of the shared state, and its helpers run a script, capture
 * what it logs and read globals back. Some tests move simulated time by hand with DrivenClock,
 * while the world test starts the real scheduler and talks to the devices over TCP. The last test
 * pins what a script is refused once closing has begun.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <lua.hpp>
#include <string>
#include <vector>
#include "DrivenClock.h"
#include "connection/TcpipSocket.h"
#include "drive/TuvakDrive.h"
#include "range_finder/UrgDevice.h"
#include "TempDir.h"
#include "monitor/MonitorModeManager.h"
#include "simulator/DeviceManager.h"
#include "simulator/LuaBinding.h"
#include "simulator/LuaHost.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeModel.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/TuvakDrive_device.h"
#include "simulator/UrgDevice_device.h"
#include "system/system_delay.h"
#include "simulator/gui/CameraViewManager.h"
#include "FreePorts.h"

// Each TEST runs in a process of its own: the binding is opened once per process on the shared
// state, ports start at 9608 and the tick counter at 0. The scripts run as the program thread
// runs the settings script: on a new thread of the shared state with all four groups bound.

using tolm::DeviceManager;
using tolm::LuaHost;
using tolm::ModelRegistry;

namespace
{
  // What one script run gave: result is 0 when it finished and 1 when it ended in an error, and
  // logged is the text written to stderr meanwhile.
  struct Outcome
  {
    int result;
    std::string logged;
  };

  // Gives each test a script thread with the complete binding, set up in Simulation mode. Devices
  // created by a test are deleted in the destructor, so a test need not clean up after a failed
  // assertion.
  class LuaBindingTest : public ::testing::Test
  {
  protected:
    LuaBindingTest()
    {
      tolm::MonitorModeManager::object()->setMode(tolm::Simulation);
      L = tolm::initBinding(LuaHost::newThread(LuaHost::state()), false);
      tolm::bindTiming(L);
      tolm::bindGeometry(L);
      tolm::bindDevices(L);
      tolm::bindModels(L);
    }

    ~LuaBindingTest() override { DeviceManager().deleteAll(); }

    Outcome run(const char* script)
    {
      // GoogleTest allows one stderr capture at a time, so the capture is opened and closed within
      // this call. A caller must not wrap run() or runFile() in a capture of its own.
      testing::internal::CaptureStderr();
      const int result = LuaHost::doString(L, script);
      return Outcome{result, testing::internal::GetCapturedStderr()};
    }

    Outcome runFile(const std::string& path)
    {
      testing::internal::CaptureStderr();
      const int result = LuaHost::doFile(L, path.c_str());
      return Outcome{result, testing::internal::GetCapturedStderr()};
    }

    // True when the script's value is true; anything else fails with what the script logged.
    ::testing::AssertionResult check(const char* expression)
    {
      // The text is placed in an assignment, so it must be a single expression; tests that need
      // statements wrap them in a function that is called on the spot. The parentheses also cut
      // several return values down to the first.
      const std::string script = std::string("checked = (") + expression + ")";
      const Outcome outcome = run(script.c_str());
      lua_getglobal(L, "checked");
      // Lua counts every value but nil and false as true, so an expression that yields 0 passes as
      // well. Callers therefore write explicit comparisons.
      const bool value = lua_toboolean(L, -1) != 0;
      lua_pop(L, 1);
      // The result code matters as much as the value: when the script fails, the assignment never
      // happens and the global may still hold true from an earlier check.
      if (outcome.result == 0 && value) {
        return ::testing::AssertionSuccess();
      }
      return ::testing::AssertionFailure() << expression << " " << outcome.logged;
    }

    // Reads a global as a number. lua_tonumber() gives 0 for a missing or non-numeric global, so
    // an expected 0 would not tell the two apart.
    lua_Number number(const char* name)
    {
      lua_getglobal(L, name);
      const lua_Number value = lua_tonumber(L, -1);
      lua_pop(L, 1);
      return value;
    }

    std::string text(const char* name)
    {
      lua_getglobal(L, name);
      const char* value = lua_tostring(L, -1);
      // The characters belong to Lua and may be collected once the value is popped, so they are
      // copied first. A global that is neither a string nor a number reads as "(none)", which a
      // test uses to show that a line never ran.
      std::string result = value ? value : "(none)";
      lua_pop(L, 1);
      return result;
    }

    tolm_test::TempDir dir;
    lua_State* L = nullptr;
  };
}

TEST(LuaBindingGroups, EachGroupRegistersItsOwnGlobals)
{
  // A state of its own, so that the groups can be watched one at a time.
  lua_State* fresh = luaL_newstate();
  luaL_openlibs(fresh);
  ASSERT_EQ(tolm::initBinding(fresh, true), fresh);

  const char* timing[] = {"delay", "ticks", "CycleTimer"};
  const char* geometry[] = {"rad", "deg", "Angle", "Position", "fRect", "Rect", "Point3d",
                            "fPoint", "Point"};
  const char* devices[] = {"Device", "OdeModel", "TuvakDrive_device", "UrgDevice_device",
                           "DeviceManager", "CameraViewManager"};
  const char* models[] = {"Cylinder", "Box"};
  // Pops the value it has looked at, so that the many calls leave the Lua stack as they found it.
  auto defined = [fresh](const char* name) {
    lua_getglobal(fresh, name);
    const bool result = !lua_isnil(fresh, -1);
    lua_pop(fresh, 1);
    return result;
  };

  // Binds one group at a time and checks that the names of the following group are still missing.
  // A name registered by the wrong group would fail here, though it would go unnoticed with all
  // groups bound.
  tolm::bindTiming(fresh);
  for (const char* name : timing) EXPECT_TRUE(defined(name)) << name;
  for (const char* name : geometry) EXPECT_FALSE(defined(name)) << name;

  tolm::bindGeometry(fresh);
  for (const char* name : geometry) EXPECT_TRUE(defined(name)) << name;
  for (const char* name : devices) EXPECT_FALSE(defined(name)) << name;

  tolm::bindDevices(fresh);
  for (const char* name : devices) EXPECT_TRUE(defined(name)) << name;
  for (const char* name : models) EXPECT_FALSE(defined(name)) << name;

  tolm::bindModels(fresh);
  for (const char* name : models) EXPECT_TRUE(defined(name)) << name;
  // Nothing is bound that the script should not reach.
  for (const char* name : {"setParameter", "deleteAll", "Event_device", "MarkerDrawer"}) {
    EXPECT_FALSE(defined(name)) << name;
  }
}

TEST_F(LuaBindingTest, GeometryValuesBehaveAsTheirNativeTypes)
{
  EXPECT_TRUE(check("Position(100, 200, deg(90)):deg() == 90"));
  // The angle member is an Angle that other calls accept.
  EXPECT_TRUE(check("Position(0, 0, Position(100, 200, deg(90)).angle):deg() == 90"));
  EXPECT_TRUE(check("math.abs(Position(0, 0, deg(90)):rad() - math.pi / 2) < 1e-12"));
  EXPECT_TRUE(check("Position(0, 0, rad(1.25)):rad() == 1.25"));
  // The degrees go through radians and back, which can land a hair below 30, and the cut to a
  // whole number then gives 29. A script should not compare deg() with the value it put in.
  EXPECT_TRUE(check("Position(0, 0, deg(30)):deg() == 29"));  // truncates
  EXPECT_TRUE(check("(function() local p = Position(1, 2, deg(0)); p.x = -7; p.y = 8;"
                    " p.angle = deg(180); return p.x == -7 and p.y == 8 and p:deg() == 180 end)()"));
  EXPECT_TRUE(check("Point(3, -4).x == 3 and Point(3, -4).y == -4"));
  EXPECT_TRUE(check("fPoint(1.5, -2.25).x == 1.5 and fPoint(1.5, -2.25).y == -2.25"));
  EXPECT_TRUE(check("(function() local p = Point3d(1, 2, 3); p.z = 30; return p.x + p.y + p.z"
                    " == 33 end)()"));
  EXPECT_TRUE(check("(function() local r = Rect(1, 2, 3, 4); return r.x == 1 and r.y == 2 and"
                    " r.w == 3 and r.h == 4 end)()"));
  EXPECT_TRUE(check("fRect(0.5, 1, 2, 4.5).h == 4.5"));
}

TEST_F(LuaBindingTest, TimingBeforeSimulatedTimeStarts)
{
  EXPECT_TRUE(check("ticks() == 0"));
  // A rate of 20 per second is a cycle of 1000 / 20 = 50 msec, which replaces the 40 set before.
  // The waiting times depend on the real clock, so just their type is checked.
  EXPECT_TRUE(check("(function() local t = CycleTimer(); t:setCycleMsec(40);"
                    " local first = t:cycleMsec(); t:setCycleFps(20);"
                    " t:setStrictCycle(true); t:reset();"
                    " return first == 40 and t:cycleFps() == 20 and t:cycleMsec() == 50"
                    " and type(t:waitMsec()) == 'number' and type(t:toNextCycleMsec()) =="
                    " 'number' end)()"));
}

TEST_F(LuaBindingTest, DelayInAnEventReturnsAtOnce)
{
  tolm_test::DrivenClock clock;
  // Each turn notes the tick after its delay. Turns at 0, 1, 2, 3 and 4 make seen[1] 0 and seen[5]
  // 4; a delay that moved time on would leave larger numbers.
  ASSERT_EQ(run("turns = 0; seen = {}\n"
                "DeviceManager():createEvent(function()\n"
                "  turns = turns + 1\n"
                "  delay(1000)\n"
                "  seen[#seen + 1] = ticks()\n"
                "end, 'sleepy')\n")
                .result,
            0);
  // The worker (here: this thread) holds the lock and is the only one moving time on; a
  // delay that waited would never return.
  auto advanced = std::async(std::launch::async, [&clock] { return clock.advanceTo(5); });
  if (advanced.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "delay in an event did not return";
    // Leaving the test normally would not work here: the destructor of a future from std::async
    // waits for its task, which is the one that hangs. _Exit() ends the process without running
    // destructors.
    std::_Exit(1);
  }
  EXPECT_TRUE(advanced.get());
  EXPECT_EQ(number("turns"), 5);
  EXPECT_TRUE(check("seen[1] == 0 and seen[5] == 4"));
}

TEST_F(LuaBindingTest, DevicesAreReachedByNameAndActAsThemselves)
{
  // Another program may hold one of the ports; the devices then skip it.
  const int firstPort = tolm_test::firstFreePortFrom(9608);

  ASSERT_EQ(run("manager = DeviceManager()\n"
                "manager:createDevice('/dev/ttyUSB0', 'TuvakDrive', 'drive')\n"
                "manager:device('drive'):activate()\n"
                "manager:model('drive'):setPosition(Position(500, 250, deg(90)), nil, false)\n")
                .result,
            0);
  DeviceManager manager;
  EXPECT_EQ(manager.port("/dev/ttyUSB0"), firstPort);
  // The cast tells the real drive from the dummy, which device() hands out for an unknown name and
  // which would make a plain null check pass.
  ASSERT_NE(dynamic_cast<tolm::TuvakDrive_device*>(manager.device("drive")), nullptr);
  const auto pose = manager.model("drive")->position();
  EXPECT_NEAR(pose.x, 500, 1);
  EXPECT_NEAR(pose.y, 250, 1);
  EXPECT_NE(manager.model("drive")->body(), nullptr);

  // Reached as a Device, it is still the drive, with the model's members; and it is accepted
  // where a model is expected.
  EXPECT_TRUE(check("(function() local d = manager:device('drive');"
                    " d:setPosition(Position(-100, 40, deg(0)), nil, false);"
                    " local p = manager:model('drive'):position();"
                    " return math.abs(p.x + 100) <= 1 and math.abs(p.y - 40) <= 1 end)()"));
  // The drive stands at x = -100 by now, yet the box reads back x = 1, the value it was placed
  // with. The drive, reached as a Device, goes in where other calls pass nil.
  EXPECT_TRUE(check("(function() local b = Box(100, 100, 100, 1);"
                    " b:setPosition(Position(1, 2, deg(0)), manager:device('drive'), true);"
                    " return b:position().x == 1 end)()"));
  // Checks just that both calls are accepted with these arguments: a wrong signature would end the
  // script with result 1.
  EXPECT_EQ(run("manager:model('drive'):position3d(1, 2, 3, 0.5, 0.25, 1)\n"
                "manager:model('drive'):setPosition3d(Point3d(1, 2, 3), 0, 0, 1, deg(5), nil,"
                " false)\n")
                .result,
            0);
}

TEST_F(LuaBindingTest, TheDummyDeviceForANameNeverStored)
{
  // An unknown name gives the script an object it can call, not nil, so activate() runs without
  // effect and the position is zero. A script with a misspelt name therefore goes on without an
  // error.
  EXPECT_TRUE(check("(function() local m = DeviceManager(); m:device('nobody'):activate();"
                    " local p = m:model('nobody'):position();"
                    " return p.x == 0 and p.y == 0 and p:rad() == 0 end)()"));
}

TEST_F(LuaBindingTest, AFailedPortReachesTheScriptAsAnErrorOfTheCreateCall)
{
  // The drive controller's firmware is process-wide: a second drive gets no port.
  const Outcome outcome = run("manager = DeviceManager()\n"
                              "manager:createDevice('/dev/ttyUSB0', 'TuvakDrive', 'first')\n"
                              "manager:createDevice('/dev/ttyUSB1', 'TuvakDrive', 'second')\n"
                              "after = true\n");
  EXPECT_EQ(outcome.result, 1);
  EXPECT_NE(outcome.logged.find("error: "), std::string::npos) << outcome.logged;
  EXPECT_NE(outcome.logged.find("fail assign port"), std::string::npos) << outcome.logged;
  EXPECT_EQ(text("after"), "(none)");  // the rest of the script did not run
  DeviceManager manager;
  EXPECT_NE(dynamic_cast<tolm::TuvakDrive_device*>(manager.device("first")), nullptr);
  // A name that was never stored leads to the dummy, so equal pointers show that the failed create
  // call left no device behind. Port 0 shows the same for its path.
  EXPECT_EQ(manager.device("second"), manager.device("never stored"));
  EXPECT_EQ(manager.port("/dev/ttyUSB1"), 0);
  // The state goes on working.
  EXPECT_TRUE(check("manager:device('first') ~= nil"));
}

TEST_F(LuaBindingTest, BadCallsAreReportedAndTheScriptStateGoesOn)
{
  struct Case
  {
    const char* script;
    const char* message;  // what follows "error: " at the start of the log
  };
  // Several kinds of failure share one report format: no matching overload, a C++ exception, a Lua
  // runtime error and a syntax error. Calling device with a dot instead of a colon passes 'name'
  // as the object, so no overload fits. Lua names a chunk after its own text and shortens it when
  // long, hence the "'typ..." in one message.
  const Case cases[] = {
    {"Box(1, 2)", "No matching overload found, candidates:\n"},
    {"Box('a', 2, 3, 4)", "No matching overload found, candidates:\n"},
    {"Box(0, 200, 300, 1)", "std::logic_error: 'Box: sides and mass must be positive'"},
    {"Cylinder(100, 500, -1)",
     "std::logic_error: 'Cylinder: radius, length and mass must be positive'"},
    {"Position(1, 2, 3)", "No matching overload found, candidates:\n"},
    {"Position(1, 2, deg(3)).x = 'text'", "No matching overload found, candidates:\n"},
    {"DeviceManager():createDevice('/dev/ttyUSB0', 'TuvakDrive')",
     "No matching overload found, candidates:\n"},
    {"DeviceManager().device('name')", "No matching overload found, candidates:\n"},
    {"DeviceManager():createEvent(function() end)", "No matching overload found, candidates:\n"},
    {"DeviceManager():model('x'):setPosition(Position(0, 0, deg(0)))",
     "No matching overload found, candidates:\n"},
    {"DeviceManager():remove('x')",
     "[string \"DeviceManager():remove('x')\"]:1: attempt to call method 'remove' (a nil value)"},
    {"DeviceManager():device('x'):setParameter('type', 'URG-04LX')",
     "[string \"DeviceManager():device('x'):setParameter('typ...\"]:1: attempt to call method"
     " 'setParameter' (a nil value)"},
    // Angle has no constructor of its own in Lua.
    {"Angle()", "attempt to call a nil value"},
    {"local c = CameraViewManager(); c:setScale('big')", "No matching overload found, candidates:\n"},
    {"ticks(1, 2, 3) delay()", "No matching overload found, candidates:\n"},
    {"Box(100, 100, 100, 1):", "[string \"Box(100, 100, 100, 1):\"]:1: <name> expected near <eof>"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.script);
    EXPECT_EQ(outcome.result, 1) << c.script;
    const std::string expected = std::string("error: ") + c.message;
    // Compares just the start of the log, because the overload messages go on with a list of
    // candidates that the table leaves out.
    EXPECT_EQ(outcome.logged.substr(0, expected.size()), expected) << c.script;
    EXPECT_EQ(outcome.logged.back(), '\n') << c.script;
  }
  // Nothing half-built was left in the world, and the state still runs scripts.
  EXPECT_TRUE(ModelRegistry().isEmpty());
  EXPECT_TRUE(check("Box(100, 100, 100, 1) ~= nil"));
}

TEST_F(LuaBindingTest, ADroppedBoxVanishesOnceCollected)
{
  // Assigning nil is not enough to remove a box: its model leaves the world when Lua collects the
  // object, so the script forces a collection. The global kept is still a reference and protects
  // its box.
  ASSERT_EQ(run("kept = Box(500, 500, 500, 1)\n"
                "local dropped = Box(1000, 500, 200, 2)\n"
                "dropped = nil\n"
                "collectgarbage()\n")
                .result,
            0);
  auto entries = ModelRegistry().entries();
  ASSERT_EQ(entries.size(), 1u);
  // The script gives 500 and the registry holds 0.5, so sizes are divided by 1000 on the way in.
  // The value also proves that the remaining entry is the kept box, since the dropped one had a
  // first side of 1000.
  EXPECT_FLOAT_EQ((*entries.begin())->size[0], 0.5f);

  ASSERT_EQ(run("kept = nil; leftPole = Cylinder(100, 100, 1); leftPole = nil; collectgarbage()")
                .result,
            0);
  EXPECT_TRUE(ModelRegistry().isEmpty());
}

TEST_F(LuaBindingTest, EventsBuildAndDropBoxesUnderTheWorkersLock)
{
  tolm_test::DrivenClock clock;
  // A box is created in each of 25 turns while the thread that moves time holds the simulation
  // lock, so building, placing and collecting must all work under a lock already held. The
  // collections in turns 10 and 20 drop boxes in the middle of an event.
  ASSERT_EQ(run("made = 0\n"
                "DeviceManager():createEvent(function()\n"
                "  made = made + 1\n"
                "  local box = Box(100, 100, 100, 1)\n"
                "  box:setPosition(Position(made * 10, 0, deg(0)), nil, false)\n"
                "  if made % 10 == 0 then collectgarbage() end\n"
                "  if made == 25 then lastBox = box end\n"
                "end, 'builder')\n")
                .result,
            0);
  auto advanced = std::async(std::launch::async, [&clock] { return clock.advanceTo(25); });
  if (advanced.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "an event building boxes blocked on the simulation lock";
    std::_Exit(1);
  }
  EXPECT_TRUE(advanced.get());
  EXPECT_EQ(number("made"), 25);
  // Boxes 21 to 25 have not been collected yet; after a full collection only the kept one is.
  ASSERT_EQ(run("collectgarbage()").result, 0);
  EXPECT_EQ(ModelRegistry().entries().size(), 1u);
  // Box 25 was placed at 25 * 10 = 250, so the surviving entry is the one that lastBox refers to.
  EXPECT_TRUE(check("lastBox:position().x == 250"));
}

TEST_F(LuaBindingTest, TheScriptPlacesTheCamera)
{
  // Base and initial view set different parts, so the combined one shows both: x = 1 comes from
  // the base, y = 2 and z = 3 from the initial view, 45 degrees about y from the initial view and
  // 10 about z from the base.
  ASSERT_EQ(run("local camera = CameraViewManager()\n"
                "camera:setBaseView(1, 0, 0, deg(0), deg(0), deg(10))\n"
                "camera:setInitialView(0, 2, 3, deg(0), deg(45), deg(0))\n"
                "camera:setScale(2.5)\n")
                .result,
            0);
  tolm::CameraViewManager camera;
  double x = 0, y = 0, z = 0;
  tolm::Angle ax, ay, az;
  {
    // The guard covers just the combined view and is released at the end of the block, before the
    // scale is read.
    tolm::SimulationLockGuard guard;
    camera.combinedView(x, y, z, ax, ay, az);
  }
  EXPECT_DOUBLE_EQ(x, 1.0);
  EXPECT_DOUBLE_EQ(y, 2.0);
  EXPECT_DOUBLE_EQ(z, 3.0);
  EXPECT_NEAR(ay.toRad(), M_PI / 4, 1e-12);
  EXPECT_NEAR(az.toRad(), M_PI / 18, 1e-12);
  EXPECT_DOUBLE_EQ(camera.scale(), 2.5);

  ASSERT_EQ(run("CameraViewManager():setView(0, 0, 1, deg(0), deg(0), deg(0))"
                " CameraViewManager():setScale(1000)").result, 0);
  // The 1000 asked for is cut to 25, so a script cannot count on reading back the scale it set.
  EXPECT_DOUBLE_EQ(camera.scale(), 25.0);
}

TEST_F(LuaBindingTest, AScriptWrittenForLua51RunsUnchanged)
{
  const Outcome outcome = runFile(std::string(TOLM_TEST_DATA_DIR) + "/lua/lua51_settings.lua");
  EXPECT_EQ(outcome.result, 0) << outcome.logged;
  // An empty log matters beside the result 0: a script can finish and still have written messages
  // to stderr.
  EXPECT_EQ(outcome.logged, "");
  EXPECT_EQ(text("lua51_result"), "2 boxes, 3 args, ONE+TWO+THREE, 3");
  EXPECT_EQ(ModelRegistry().entries().size(), 2u);
}

TEST_F(LuaBindingTest, ASettingsScriptBuildsAWorldWhoseDevicesAnswerOnTheirPorts)
{
  // Another program may hold one of the ports; the devices then skip it.
  const int firstPort = tolm_test::firstFreePortFrom(9608);
  // The search for the second port starts one past the first, as the devices take ports in the
  // order the script creates them. Both are looked up before the script runs, since its devices
  // then occupy them.
  const int secondPort = tolm_test::firstFreePortFrom(firstPort + 1);

  const Outcome outcome = runFile(std::string(TOLM_TEST_DATA_DIR) + "/lua/world_settings.lua");
  ASSERT_EQ(outcome.result, 0) << outcome.logged;
  ASSERT_TRUE(check("built == true"));

  DeviceManager manager;
  EXPECT_EQ(manager.port("/dev/ttyUSB0"), firstPort);
  EXPECT_EQ(manager.port("/dev/ttyACM0"), secondPort);
  EXPECT_NE(dynamic_cast<tolm::TuvakDrive_device*>(manager.device("drive")), nullptr);
  EXPECT_NE(dynamic_cast<tolm::UrgDevice_device*>(manager.device("urg")), nullptr);
  // Three obstacles plus the bodies of the two devices.
  EXPECT_GE(ModelRegistry().entries().size(), 3u);
  int collidable = 0;
  for (tolm::ModelEntry* entry : ModelRegistry().entries()) {
    collidable += entry->collidable ? 1 : 0;
  }
  // The total is checked as a minimum, but the number of collidable entries must be exact: the
  // obstacles alone account for all three.
  EXPECT_EQ(collidable, 3);

  // Simulated time starts, as after the script in a window run.
  tolm::SimulationScheduler scheduler;
  // From here on the worker runs beside this thread, so later reads of simulated time and of Lua
  // globals have to be made under the simulation lock.
  scheduler.start();

  // The socket is declared before the driver that receives its address. Locals are destroyed in
  // reverse order, so the connection outlives its user; the same holds for urgLink and urg below.
  tolm::TcpipSocket driveLink;
  ASSERT_TRUE(driveLink.connect("localhost", firstPort)) << driveLink.what();
  tolm::TuvakDrive drive;
  drive.setConnection(&driveLink);
  EXPECT_TRUE(drive.connect("localhost", firstPort)) << drive.what();
  drive.position();
  // The position itself is not compared. Asking for it makes the driver use the link, and the link
  // must still be up afterwards.
  EXPECT_TRUE(drive.isConnected()) << drive.what();

  tolm::TcpipSocket urgLink;
  tolm::UrgDevice urg;
  urg.setConnection(&urgLink);
  ASSERT_TRUE(urg.connect("localhost", secondPort)) << urg.what();
  const int front = urg.rad2index(0.0);
  // Restricts the capture to the eleven indices around straight ahead. The scan is still addressed
  // by the sensor's full index, which is why its size must exceed front.
  urg.setCaptureRange(front - 5, front + 5);
  std::vector<tolm::long32> scan;
  bool received = false;
  // A scan may not arrive at the first try, so the request is repeated up to three times, stopping
  // at the first success.
  for (int attempt = 0; attempt < 3 && !received; ++attempt) {
    urg.requestData();
    received = urg.receiveData(scan);
  }
  ASSERT_TRUE(received) << urg.what();
  ASSERT_GT(scan.size(), static_cast<size_t>(front));
  // The wall's near face is 2900 mm ahead; the simulated sensor adds up to 10 mm of noise.
  EXPECT_NEAR(scan[front], 2900, 60);

  // The event has counted every simulated millisecond since the worker started.
  int now = 0;
  lua_Number elapsed = 0;
  {
    // Both values are read under one lock. Otherwise the worker could run another millisecond
    // between the two reads and the equality below would fail now and then.
    tolm::SimulationLockGuard guard;
    now = scheduler.now();
    elapsed = number("elapsed");
  }
  EXPECT_GT(now, 0);
  EXPECT_EQ(elapsed, now);

  // Time stops before the links close, as when the window closes.
  scheduler.stop();
  scheduler.wait();
  drive.disconnect();
  urg.disconnect();
}

TEST_F(LuaBindingTest, TheExampleWorldsScriptRunsWithoutErrors)
{
  // Another program may hold one of the ports; the devices then skip it.
  const int firstPort = tolm_test::firstFreePortFrom(9608);
  const int secondPort = tolm_test::firstFreePortFrom(firstPort + 1);

  const Outcome outcome = runFile(std::string(TOLM_EXAMPLE_DIR) + "/simulation_settings.lua");
  // The script is run as it stands, so a change to the binding that breaks the example shows up
  // here. Its world is checked loosely, by the two ports and by not being empty.
  EXPECT_EQ(outcome.result, 0) << outcome.logged;
  EXPECT_EQ(outcome.logged, "");
  DeviceManager manager;
  EXPECT_EQ(manager.port("/dev/ttyUSB0"), firstPort);
  EXPECT_EQ(manager.port("/dev/ttyACM0"), secondPort);
  EXPECT_FALSE(ModelRegistry().isEmpty());
}

// From the window's close on the script builds and moves nothing and no longer reaches a device,
// which the close deletes while the script may still hold it; each refused call is a Lua error.
TEST_F(LuaBindingTest, OnceTheCloseHasBegunTheScriptBuildsAndReachesNothing)
{
  // The objects are kept in globals so that the script still holds them after the close has begun;
  // the calls in the table then act on things that existed before.
  ASSERT_EQ(run("manager = DeviceManager()\n"
                "manager:createDevice('/dev/ttyUSB0', 'TuvakDrive', 'drive')\n"
                "drive = manager:device('drive')\n"
                "box = Box(100, 100, 100, 1)\n"
                "cylinder = Cylinder(100, 100, 1)\n")
                .result,
            0);
  const auto entries = ModelRegistry().entries();
  // The positions are copied as numbers, because dBodyGetPosition() returns a pointer into the
  // body, which would show the new place if something moved.
  std::vector<std::array<dReal, 3>> places;
  for (const tolm::ModelEntry* entry : entries) {
    const dReal* p = dBodyGetPosition(entry->body);
    places.push_back({p[0], p[1], p[2]});
  }
  DeviceManager::beginClose();

  struct Case
  {
    const char* script;
    const char* refused;  // the operation named in the message
  };
  // Creation calls and calls on existing objects are both covered. In
  // manager:device('drive'):activate() the message names activate, so the lookup itself still
  // answers and the refusal comes from the call on the device.
  const Case cases[] = {
    {"manager:createDevice('/dev/ttyACM0', 'UrgDevice', 'urg')", "DeviceManager::createDevice()"},
    {"manager:createEvent(function() end, 'event')", "DeviceManager::createEvent()"},
    {"Box(100, 100, 100, 1)", "Box"},
    {"Cylinder(100, 100, 1)", "Cylinder"},
    {"drive:activate()", "activate"},
    {"drive:setPosition(Position(1, 2, deg(0)), nil, false)", "setPosition"},
    {"drive:position()", "position"},
    {"drive:setPosition3d(Point3d(1, 2, 3), 0, 0, 1, deg(5), nil, false)", "setPosition3d"},
    {"drive:position3d(1, 2, 3, 0.5, 0.25, 1)", "position3d"},
    {"manager:device('drive'):activate()", "activate"},
    {"box:setPosition(Position(1, 2, deg(30)), nil, false)", "setPosition"},
    {"cylinder:setPosition(Position(1, 2, deg(0)), nil, false)", "setPosition"},
    {"box:position()", "position"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.script);
    EXPECT_EQ(outcome.result, 1) << c.script;
    // The whole log is compared, not just its start, so each refusal must give exactly one line
    // with the operation's name.
    EXPECT_EQ(outcome.logged, std::string("error: std::runtime_error: '") + c.refused +
                                  ": the simulation is closing.'\n")
        << c.script;
  }
  // Nothing was built, and the refused calls moved nothing.
  EXPECT_EQ(ModelRegistry().entries(), entries);
  size_t i = 0;
  for (const tolm::ModelEntry* entry : entries) {
    const dReal* p = dBodyGetPosition(entry->body);
    // The comparison is exact, without a tolerance, because an untouched body keeps the same
    // numbers. Both loops go through the same entries container, so places[i] belongs to the same
    // body as before.
    EXPECT_EQ((std::array<dReal, 3>{p[0], p[1], p[2]}), places[i++]);
  }
  // Port 0 shows that the refused createDevice() did not leave its path registered.
  EXPECT_EQ(DeviceManager().port("/dev/ttyACM0"), 0);
}
