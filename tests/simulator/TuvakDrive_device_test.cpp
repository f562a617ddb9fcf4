#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "TempDir.h"
#include "connection/TcpListener.h"
#include "connection/TcpipSocket.h"
#include "drive/TuvakDrive.h"
#include "simulator/ControllerFirmware.h"
#include "simulator/DeviceManager.h"
#include "simulator/SimulationClock.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/TuvakDrive_device.h"
#include "RunPacket.h"

using namespace tolm;

namespace
{
  using tolm_test::Bytes;
  using tolm_test::packet;
  using tolm_test::sum;
  const double Pi = 3.141592653589793;
  const char* const DrivePath = "/dev/ttyUSB0";

  int fakeNow = 0;
  int fakeClock()
  {
    return fakeNow;
  }

  // Simulated time on the test's thread: the clock is moved by hand and the worker's loop body
  // run here, so sockets and ticks interleave deterministically.
  void startFakeClock()
  {
    setDefaultClockSource(fakeClock);
    SimulationScheduler().play();
  }

  void runMs(int ms)
  {
    SimulationScheduler scheduler;
    fakeNow += ms;
    const int target = scheduler.now() + ms;
    for (int guard = 0; scheduler.now() < target && guard < 10 * ms + 10; ++guard) {
      SimulationScheduler::runIteration();
    }
    ASSERT_EQ(scheduler.now(), target);
  }

  const Bytes ReadVersion = {0x72, 0x75, 0x6E, 0x11, 0x52, 0xB8, 0x03, 0x05, 0x01, 0x00,
                             0x06, 0x01, 0x00, 0x07, 0x01, 0x00, 0x88};

  void send(TcpipSocket& socket, const Bytes& bytes)
  {
    ASSERT_EQ(socket.send(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
              static_cast<int>(bytes.size()));
  }

  // Sends a request and ticks until `length` reply bytes came, or 200 ticks passed.
  Bytes exchange(TcpipSocket& socket, const Bytes& request, size_t length)
  {
    send(socket, request);
    Bytes reply(length);
    size_t got = 0;
    for (int tick = 0; tick < 200 && got < length; ++tick) {
      runMs(1);
      const int n = socket.receive(reinterpret_cast<char*>(reply.data()) + got, length - got, 2);
      if (n > 0) {
        got += static_cast<size_t>(n);
      }
    }
    reply.resize(got);
    return reply;
  }

  // Ticks for `ms` simulated milliseconds, waiting about as long in real time, and drops
  // whatever the device sends meanwhile.
  void settle(TcpipSocket& socket, int ms)
  {
    char buffer[256];
    for (int i = 0; i < ms; ++i) {
      runMs(1);
      socket.receive(buffer, sizeof(buffer), 1);
    }
  }

  std::string fileText(const std::string& path)
  {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool portIsFree(int port)
  {
    TcpListener probe;
    return probe.listen(static_cast<unsigned short>(port));
  }

  // An activated device on the schedule, with the fake clock running.
  class TuvakDrive_deviceLink : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      startFakeClock();
      device.reset(new TuvakDrive_device(DrivePath));
      device->activate();
      device->setPosition(Position<long32>(0, 0, deg(0)));
      SimulationScheduler().schedule(device.get());
      port = DeviceManager().port(DrivePath);
      ASSERT_GT(port, 0);
      ASSERT_TRUE(client.connect("localhost", port));
      // Placement leaves the wheels 10 mm above the ground: let the robot drop and settle.
      runMs(300);
    }

    void TearDown() override
    {
      SimulationScheduler().unschedule(device.get());
      SimulationLockGuard guard;
      device.reset();
    }

    tolm_test::TempDir dir;
    std::unique_ptr<TuvakDrive_device> device;
    int port = 0;
    TcpipSocket client;
  };
}

TEST(TuvakDrive_device, ListensOnTheFirstFreePortAndRegistersIt)
{
  tolm_test::TempDir dir;
  const bool firstFree = portIsFree(9608);
  TuvakDrive_device device(DrivePath);
  const int port = DeviceManager().port(DrivePath);
  if (firstFree) {
    EXPECT_EQ(port, 9608);
  }
  EXPECT_GE(port, 9608);
  EXPECT_LT(port, 9618);
  EXPECT_FALSE(portIsFree(port));
  EXPECT_EQ(DeviceManager().port("/dev/ttyusb0"), 0);
  EXPECT_EQ(device.interval(), 1);
}

TEST(TuvakDrive_device, ASecondDeviceFailsAndLeavesTheFirstAlone)
{
  tolm_test::TempDir dir;
  startFakeClock();
  std::unique_ptr<TuvakDrive_device> device(new TuvakDrive_device(DrivePath));
  TuvakDrive_device& first = *device;
  first.activate();
  SimulationScheduler().schedule(&first);
  const int port = DeviceManager().port(DrivePath);

  testing::internal::CaptureStderr();
  EXPECT_THROW(TuvakDrive_device second("/dev/ttyUSB1"), std::runtime_error);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TuvakDrive_device(): fail assign port.\n"), std::string::npos);
  EXPECT_NE(fileText(dir.file("error_log.txt")).find("TuvakDrive_device(): fail assign port.\n"), std::string::npos);
  EXPECT_EQ(DeviceManager().port("/dev/ttyUSB1"), 0);
  EXPECT_EQ(DeviceManager().port(DrivePath), port);
  // Ten port numbers were tried and consumed.
  EXPECT_EQ(DeviceManager().nextPort(), port + 11);

  TcpipSocket client;
  ASSERT_TRUE(client.connect("localhost", port));
  const Bytes reply = exchange(client, ReadVersion, ReadVersion.size());
  ASSERT_EQ(reply.size(), ReadVersion.size());
  EXPECT_EQ(reply[15], 1);
  SimulationScheduler().unschedule(&first);
  SimulationLockGuard guard;
  device.reset();
}

TEST(TuvakDrive_device, DoesNothingBeforeActivation)
{
  tolm_test::TempDir dir;
  startFakeClock();
  std::unique_ptr<TuvakDrive_device> owned(new TuvakDrive_device(DrivePath));
  TuvakDrive_device& device = *owned;
  EXPECT_EQ(device.body(), nullptr);
  SimulationScheduler().schedule(&device);
  TcpipSocket client;
  ASSERT_TRUE(client.connect("localhost", DeviceManager().port(DrivePath)));
  const Bytes silent = exchange(client, ReadVersion, ReadVersion.size());
  EXPECT_TRUE(silent.empty());

  // Activated later, it answers the request that was waiting.
  device.activate();
  device.activate();
  EXPECT_NE(device.body(), nullptr);
  Bytes reply(ReadVersion.size());
  size_t got = 0;
  for (int tick = 0; tick < 200 && got < reply.size(); ++tick) {
    runMs(1);
    const int n = client.receive(reinterpret_cast<char*>(reply.data()) + got, reply.size() - got, 2);
    got += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ASSERT_EQ(got, reply.size());
  EXPECT_EQ(reply[15], 1);
  SimulationScheduler().unschedule(&device);
  SimulationLockGuard guard;
  owned.reset();
}

TEST(TuvakDrive_device, ModelOperations)
{
  tolm_test::TempDir dir;
  std::unique_ptr<TuvakDrive_device> owned(new TuvakDrive_device(DrivePath));
  TuvakDrive_device& device = *owned;
  device.activate();
  EXPECT_NE(device.body(), nullptr);

  device.setPosition(Position<long32>(1000, 500, deg(90)));
  const Position<long32> plain = device.position();
  const dReal* p = dBodyGetPosition(device.body());
  const double chassis[3] = {p[0], p[1], p[2]};
  device.setPosition(Position<long32>(1000, 500, deg(90)), &device, true);
  const Position<long32> withParent = device.position();
  p = dBodyGetPosition(device.body());
  EXPECT_EQ(p[0], chassis[0]);
  EXPECT_EQ(p[1], chassis[1]);
  EXPECT_EQ(p[2], chassis[2]);
  EXPECT_EQ(withParent.x, plain.x);
  EXPECT_EQ(withParent.y, plain.y);
  EXPECT_NEAR(plain.x, 1000, 1);
  EXPECT_NEAR(plain.y, 500, 1);
  EXPECT_NEAR(plain.angle.toRad(), Pi / 2, 1e-6);

  long32 x = 11, y = 22, z = 33;
  double ax = 0.1, ay = 0.2, az = 0.3;
  device.position3d(x, y, z, ax, ay, az);
  EXPECT_EQ(x, 11);
  EXPECT_EQ(y, 22);
  EXPECT_EQ(z, 33);
  EXPECT_EQ(ax, 0.1);
  EXPECT_EQ(ay, 0.2);
  EXPECT_EQ(az, 0.3);
  device.setPosition3d(Point3d<long32>(5000, 5000, 5000), 0, 0, 1, deg(45));
  device.setParameter("key", "value");
  EXPECT_NEAR(device.position().x, 1000, 1);

  // The device is a frame under the root.
  EXPECT_EQ(device.parent(), Coordinate::root());
  SimulationLockGuard guard;
  owned.reset();
}

TEST_F(TuvakDrive_deviceLink, AnswersPacketsTickByTick)
{
  const Bytes version = exchange(client, ReadVersion, ReadVersion.size());
  Bytes expected = ReadVersion;
  expected[15] = 0x01;
  expected[16] = 0x89;
  EXPECT_EQ(version, expected);

  // Straight velocity 300 mm/s: the ramp climbs by 300 (x 256 scaling) per tick.
  const Bytes ack = exchange(client, packet('W', {0x9C, 0x04, 0, 0, 0, 1, 0xB0, 0x04, 0x00, 0x01, 0x2C, 0x00}, 2), 8);
  ASSERT_EQ(ack.size(), 8u);
  EXPECT_EQ(ack[6], 0);
  EXPECT_EQ(ack[7], sum(ack, 7));
  runMs(20);
  const Bytes read = exchange(client, packet('R', {0xB4, 0x04, 0, 0, 0, 0}, 1), 14);
  ASSERT_EQ(read.size(), 14u);
  const std::int32_t current = (read[9] << 24) | (read[10] << 16) | (read[11] << 8) | read[12];
  EXPECT_GE(current, 300 * 21);
  EXPECT_LE(current, 76800);
  EXPECT_EQ(current % 300, 0);
}

TEST_F(TuvakDrive_deviceLink, HostileBytesNeverStopTheScheduler)
{
  // Framed but hostile packets: each is consumed, answered as far as it fits, and the next
  // request is served normally.
  struct Case
  {
    Bytes request;
    size_t reply;
  };
  const Case hostile[] = {
    {packet('R', {0x07, 0x01, 0x00}, 127), 11},
    {packet('W', {0xEE, 0x04, 1, 2, 3, 4}, 100), 8},
    {packet('R', {0xFF, 0x7F}, 1), 10},
    {packet('Q', {0x00}, 1), 0},
    {packet('W', Bytes(119, 0xFF), 127), 8},
  };
  for (const Case& c : hostile) {
    EXPECT_EQ(exchange(client, c.request, c.reply + 1).size(), c.reply);
  }
  Bytes version = exchange(client, ReadVersion, ReadVersion.size());
  ASSERT_EQ(version.size(), ReadVersion.size());
  EXPECT_EQ(version[15], 1);

  // Then noise: time goes on and the device keeps running.
  std::mt19937 random(77);
  std::uniform_int_distribution<int> byte(0, 255);
  const int before = SimulationScheduler().now();
  for (int round = 0; round < 200; ++round) {
    Bytes noise(1 + round % 60);
    for (auto& b : noise) {
      b = static_cast<std::uint8_t>(byte(random));
    }
    send(client, noise);
    runMs(2);
    client.clear();
  }
  EXPECT_EQ(SimulationScheduler().now(), before + 400);
  // Once the last of the noise has arrived (in real time), a fresh frame is answered.
  settle(client, 300);
  {
    SimulationLockGuard guard;
    resetPacketReception();
  }
  version = exchange(client, ReadVersion, ReadVersion.size());
  ASSERT_EQ(version.size(), ReadVersion.size());
  EXPECT_EQ(version[15], 1);
}

TEST_F(TuvakDrive_deviceLink, ANewClientStartsAfreshAfterTheOldOneLeftMidPacket)
{
  ASSERT_EQ(exchange(client, ReadVersion, ReadVersion.size()).size(), ReadVersion.size());
  send(client, Bytes(ReadVersion.begin(), ReadVersion.begin() + 9));
  runMs(5);
  client.disconnect();
  runMs(5);

  TcpipSocket next;
  ASSERT_TRUE(next.connect("localhost", port));
  const Bytes reply = exchange(next, ReadVersion, ReadVersion.size());
  ASSERT_EQ(reply.size(), ReadVersion.size());
  EXPECT_EQ(reply[15], 1);
}

TEST_F(TuvakDrive_deviceLink, WheelVelocitiesMoveTheBodyAndTheOdometry)
{
  // Both wheels 200 mm/s for a second: about 200 mm forward in the body and the odometry.
  exchange(client, packet('W', {0x10, 0x04, 0, 0, 0, 1, 0xD4, 0x04, 0x00, 0x00, 0xC8, 0x00, 0xE4, 0x04, 0x00, 0x00, 0xC8, 0x00}, 3), 8);
  runMs(1000);
  const Bytes read = exchange(client, packet('R', {0x54, 0x04, 0, 0, 0, 0, 0x58, 0x04, 0, 0, 0, 0}, 2), 20);
  ASSERT_EQ(read.size(), 20u);
  const std::int32_t x = (read[9] << 24) | (read[10] << 16) | (read[11] << 8) | read[12];
  const std::int32_t y = (read[15] << 24) | (read[16] << 16) | (read[17] << 8) | read[18];
  SimulationLockGuard guard;
  const Position<long32> body = device->position();
  EXPECT_NEAR(x, 200, 25);
  EXPECT_NEAR(y, 0, 5);
  EXPECT_NEAR(body.x, x, 5);
  EXPECT_NEAR(body.y, y, 5);
}

// ---- the drive driver against the simulated controller, over loopback ----

namespace
{
  double headingError(double actual, double expected)
  {
    double d = std::fmod(actual - expected, 2 * Pi);
    if (d > Pi) {
      d -= 2 * Pi;
    } else if (d < -Pi) {
      d += 2 * Pi;
    }
    return std::fabs(d);
  }

  // Waits (in real time, at most timeout_ms) until the controller reports steady motion.
  bool waitStable(TuvakDrive& drive, int timeout_ms)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Let the command start before asking.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int steady = 0;
    while (std::chrono::steady_clock::now() < end) {
      steady = drive.isStable() ? steady + 1 : 0;
      if (steady >= 3) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Position<long32> bodyPose(TuvakDrive_device& device)
  {
    SimulationLockGuard guard;
    return device.position();
  }
}

TEST(TuvakDrive_device, DriverCommandsTakeTheBodyWhereTheySay)
{
  tolm_test::TempDir dir;
  std::unique_ptr<TuvakDrive_device> device(new TuvakDrive_device(DrivePath));
  device->activate();
  device->setPosition(Position<long32>(0, 0, deg(0)));
  SimulationScheduler scheduler;
  scheduler.schedule(device.get());
  scheduler.start();
  scheduler.moreFaster();
  scheduler.moreFaster();

  TcpipSocket socket;
  TuvakDrive drive;
  drive.setConnection(&socket);
  ASSERT_TRUE(drive.connect("localhost", DeviceManager().port(DrivePath))) << drive.what();

  // The odometry counts no wheel slip; turning on the spot slips a little in the physics, so
  // the straight legs come first and are held to 25 mm, the turns to 0.05 rad (3 degrees).
  // Drive to the origin of a line 1000 mm ahead and stop there.
  drive.stopLine(1000, 0, deg(0));
  EXPECT_TRUE(waitStable(drive, 20000));
  Position<long32> body = bodyPose(*device);
  EXPECT_NEAR(body.x, 1000, 25);
  EXPECT_NEAR(body.y, 0, 25);
  EXPECT_LT(headingError(body.angle.toRad(), 0), 0.05);
  Position<long32> odometry = drive.position();
  EXPECT_NEAR(odometry.x, 1000, 3);
  EXPECT_NEAR(odometry.y, 0, 3);

  // Join a parallel line 150 mm to the left, then stop at its origin further on.
  drive.followLine(2500, 150, deg(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  body = bodyPose(*device);
  EXPECT_GT(body.x, 1100);
  EXPECT_LT(body.x, 2300);
  drive.stopLine(2500, 150, deg(0));
  EXPECT_TRUE(waitStable(drive, 20000));
  body = bodyPose(*device);
  // Sideways the controller settles anywhere inside its 16 mm dead band around the line.
  EXPECT_NEAR(body.x, 2500, 25);
  EXPECT_NEAR(body.y, 150, 30);
  EXPECT_LT(headingError(body.angle.toRad(), 0), 0.05);
  odometry = drive.position();
  EXPECT_NEAR(odometry.x, 2500, 3);
  EXPECT_NEAR(odometry.y, 150, 20);

  // A quarter turn on the spot.
  drive.spin(deg(90));
  EXPECT_TRUE(waitStable(drive, 20000));
  body = bodyPose(*device);
  EXPECT_LT(headingError(body.angle.toRad(), Pi / 2), 0.05);
  EXPECT_NEAR(body.x, 2500, 25);
  EXPECT_NEAR(body.y, 150, 30);
  odometry = drive.position();
  EXPECT_LT(headingError(odometry.angle.toRad(), Pi / 2), 0.002);

  // Turn to face the way back.
  drive.turnTo(deg(180));
  EXPECT_TRUE(waitStable(drive, 20000));
  body = bodyPose(*device);
  EXPECT_LT(headingError(body.angle.toRad(), Pi), 0.08);
  odometry = drive.position();
  EXPECT_LT(headingError(odometry.angle.toRad(), Pi), 0.002);

  drive.stop();
  scheduler.stop();
  scheduler.wait();
  scheduler.unschedule(device.get());
  SimulationLockGuard guard;
  device.reset();
}
