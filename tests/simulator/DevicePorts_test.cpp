/*
 * Pins how simulated device paths map to ports and how the do-nothing device behaves.
 * DeviceManager objects are light handles: what is counted or registered through one is seen
 * through the others, because they share one record. Taking a number with nextPort() and storing
 * it with registerPort() are separate steps, so a caller does both. The last test drives the
 * scheduler from a fake clock to see when the dummy falls due.
 */
#include <gtest/gtest.h>

#include <vector>
#include "geometry/Coordinate.h"
#include "simulator/DeviceManager.h"
#include "simulator/DeviceManagerRecord.h"
#include "simulator/SimulationClock.h"
#include "simulator/SimulationScheduler.h"

// Each TEST runs in a process of its own, so the port counter starts at 9608.

using tolm::DeviceManager;
using tolm::SimulationScheduler;

TEST(DevicePorts, PortsAreNumberedFrom9608AndEveryCallConsumesOne)
{
  DeviceManager first;
  DeviceManager second;
  EXPECT_EQ(first.nextPort(), 9608);
  EXPECT_EQ(second.nextPort(), 9609);  // every handle counts on the one record
  EXPECT_EQ(first.nextPort(), 9610);
}

TEST(DevicePorts, LookUpByDevicePath)
{
  DeviceManager manager;
  manager.registerPort("/dev/ttyUSB0", 9608);
  manager.registerPort("/dev/ttyACM0", 9609);

  struct Case
  {
    const char* path;
    int port;
  };
  const Case cases[] = {
    {"/dev/ttyUSB0", 9608},
    {"/dev/ttyACM0", 9609},
    {"/dev/ttyUSB1", 0},   // no simulated device
    {"/DEV/TTYUSB0", 0},   // paths are byte strings: case matters
    {"/dev/ttyUSB0 ", 0},
    {"", 0},
    {nullptr, 0},
  };
  for (const Case& c : cases) {
    // Looks up through a new temporary handle each time, so the paths registered through manager
    // must live in the shared record. The null path needs its own text, since streaming a null
    // char pointer is undefined.
    EXPECT_EQ(DeviceManager().port(c.path), c.port) << (c.path ? c.path : "(null)");
  }
}

TEST(DevicePorts, ASecondDeviceOnOnePathReplacesThePort)
{
  DeviceManager manager;
  manager.registerPort("/dev/ttyUSB0", 9608);
  manager.registerPort("/dev/ttyUSB0", 9611);
  EXPECT_EQ(manager.port("/dev/ttyUSB0"), 9611);

  manager.registerPort("/dev/ttyusb0", 9612);
  EXPECT_EQ(manager.port("/dev/ttyUSB0"), 9611);
  EXPECT_EQ(manager.port("/dev/ttyusb0"), 9612);

  // Registering does not touch the counter.
  EXPECT_EQ(manager.nextPort(), 9608);
}

TEST(DevicePorts, WorkWhileTheCallerHoldsTheSimulationLock)
{
  // As on the worker, inside an event's Lua function that creates a device.
  SimulationScheduler scheduler;
  // The manager's calls must cope with a lock this thread already holds. The check before unlock()
  // shows that they also leave it held instead of releasing the caller's lock on their way out.
  scheduler.lock();
  DeviceManager manager;
  const int port = manager.nextPort();
  manager.registerPort("/dev/ttyACM0", port);
  EXPECT_EQ(manager.port("/dev/ttyACM0"), 9608);
  EXPECT_TRUE(SimulationScheduler::heldByThisThread());
  scheduler.unlock();
}

TEST(DummyDevice, IsInertAtTheOriginWithoutABody)
{
  tolm::detail::DummyDevice dummy;
  tolm::Device& device = dummy;
  tolm::OdeModel& model = dummy;

  device.setParameter("key", "value");
  device.activate();
  device.execute();
  EXPECT_EQ(device.interval(), 1000);

  model.setPosition(tolm::Position<tolm::long32>(100, 200, tolm::deg(30)));
  const tolm::Position<tolm::long32> pose = model.position();
  EXPECT_EQ(pose.x, 0);
  EXPECT_EQ(pose.y, 0);
  EXPECT_DOUBLE_EQ(pose.rad(), 0.0);
  EXPECT_EQ(model.body(), nullptr);

  // Distinct non-zero starting values make a write visible: on the dummy, position3d() leaves its
  // output arguments as they were, even after setPosition3d().
  tolm::long32 x = 1, y = -2, z = 3;
  double ax = 0.25, ay = -0.5, az = 0.75;
  model.setPosition3d(tolm::Point3d<tolm::long32>(), 0, 0, 1, tolm::deg(90));
  model.position3d(x, y, z, ax, ay, az);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, -2);
  EXPECT_EQ(z, 3);
  EXPECT_DOUBLE_EQ(ax, 0.25);
  EXPECT_DOUBLE_EQ(ay, -0.5);
  EXPECT_DOUBLE_EQ(az, 0.75);

  // A frame under the root.
  EXPECT_EQ(dummy.parent(), tolm::Coordinate::root());
}

TEST(DummyDevice, TheRecordHoldsOneUnderTheRoot)
{
  DeviceManager manager;
  DeviceManager::Record* record = DeviceManager::Record::instance();
  EXPECT_EQ(record->dummy.parent(), tolm::Coordinate::root());
  EXPECT_EQ(record->dummy.interval(), 1000);
  EXPECT_TRUE(record->devices.empty());
  EXPECT_TRUE(record->models.empty());
}

namespace
{
  int fakeMsec = 0;
  int fakeSource() { return fakeMsec; }

  // Counts the dummy's turns; its interval is the dummy's own.
  class CountedDummy : public tolm::detail::DummyDevice
  {
  public:
    void execute() override { turns.push_back(SimulationScheduler().now()); }
    std::vector<int> turns;
  };
}

TEST(DummyDevice, ScheduledItIsDueEvery1000Msec)
{
  tolm::setDefaultClockSource(fakeSource);
  SimulationScheduler scheduler;
  scheduler.play();
  CountedDummy dummy;
  scheduler.schedule(&dummy);
  // Up to 2001 the dummy falls due at 0, 1000 and 2000; the next turn would be at 3000. The loop
  // lets the scheduler catch up until an iteration returns no more than 0, and the guard ends it
  // after 1000 rounds if that never happens.
  fakeMsec = 2001;
  for (int guard = 0; guard < 1000 && SimulationScheduler::runIteration() > 0; ++guard) {
  }
  EXPECT_EQ(dummy.turns, (std::vector<int>{0, 1000, 2000}));
  // The scheduler was given the address of a local object, so it is withdrawn before that object
  // is destroyed.
  scheduler.unschedule(&dummy);
}
