#include "range_finder/UrgDevice.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include "connection/TcpListener.h"
#include "connection/TcpipSocket.h"
#include "ScriptedConnection.h"
#include "TempDir.h"

using tolm::long32;
using tolm::UrgDevice;
using namespace tolm_test;

namespace
{
  // A driver connected over a scripted link to a stand-in sensor of the given profile.
  class UrgTest : public ::testing::Test
  {
  protected:
    void connectTo(const SensorProfile& profile)
    {
      sensor.profile = profile;
      link.responder = std::ref(sensor);
      urg.setConnection(&link);
      ASSERT_TRUE(urg.connect("/dev/ttyACM0", 115200)) << urg.what();
      link.sent.clear();
    }

    TempDir dir;
    FakeSensor sensor;
    ScriptedConnection link;
    UrgDevice urg;
  };
}

TEST_F(UrgTest, BeforeAnyConnect)
{
  EXPECT_STREQ(urg.what(), "not connected.");
  EXPECT_EQ(urg.scanMsec(), 100);
  EXPECT_EQ(urg.maxScanLines(), 1);
  EXPECT_EQ(urg.minDistance(), 0);
  EXPECT_EQ(urg.maxDistance(), 0);
  EXPECT_EQ(urg.timestamp(), -1);
  EXPECT_EQ(urg.connection(), nullptr);
  EXPECT_FALSE(urg.isConnected());
  std::vector<long32> scan{1, 2};
  EXPECT_FALSE(urg.receiveData(scan));
  EXPECT_STREQ(urg.what(), "not connected.");
  std::vector<std::string> lines;
  EXPECT_FALSE(urg.versionLines(lines));
  urg.requestData();  // no link: nothing happens
  EXPECT_EQ(urg.rad2index(0.0), 0);
  EXPECT_EQ(urg.index2rad(0), 0.0);
}

TEST_F(UrgTest, ConnectLoadsTheSensorAndTheFirstRequestSwitchesTheLaserOn)
{
  connectTo(utm30lx());
  EXPECT_STREQ(urg.what(), "connected.");
  EXPECT_EQ(urg.connection(), &link);
  EXPECT_EQ(urg.scanMsec(), 25);
  EXPECT_EQ(urg.minDistance(), 23);
  EXPECT_EQ(urg.maxDistance(), 60000);
  EXPECT_EQ(urg.maxScanLines(), 1080);

  urg.requestData();
  urg.requestData();
  EXPECT_EQ(link.sent, (std::vector<std::string>{"BM\n", "GD0000108001\n", "GD0000108001\n"}));
}

TEST_F(UrgTest, TheWorkedGdExchange)
{
  connectTo(utm30lx());
  sensor.scans.push_back("GD0044004601\n00P\n00CBU\n0?X0GL0OJC\n\n");
  urg.setCaptureRange(44, 46);
  urg.requestData();
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[1], "GD0044004601\n");

  std::vector<long32> scan;
  long32 timestamp = 0;
  ASSERT_TRUE(urg.receiveData(scan, &timestamp)) << urg.what();
  EXPECT_EQ(timestamp, 1234);
  ASSERT_EQ(scan.size(), 47u);
  EXPECT_EQ(scan[43], 0);
  EXPECT_EQ(scan[44], 1000);
  EXPECT_EQ(scan[45], 1500);
  EXPECT_EQ(scan[46], 2010);
}

TEST_F(UrgTest, TimeStampsKeepRisingAcrossTheSensorClocksWrap)
{
  connectTo(utm30lx());
  urg.setCaptureRange(0, 0);
  const long32 raw[] = {200, 300, 100, 150};
  const long32 expected[] = {200, 300, 100 + 16777216, 150 + 16777216};
  for (int i = 0; i < 4; ++i) {
    sensor.scans.push_back(scanReply("GD0000000001", static_cast<std::uint32_t>(raw[i]), {42}));
    urg.requestData();
    std::vector<long32> scan;
    long32 timestamp = 0;
    ASSERT_TRUE(urg.receiveData(scan, &timestamp)) << i;
    EXPECT_EQ(timestamp, expected[i]) << i;
  }
  // Without a pointer nothing is tracked; a failed read leaves the caller's value alone.
  sensor.scans.push_back(scanReply("GD0000000001", 5, {42}));
  urg.requestData();
  std::vector<long32> scan;
  ASSERT_TRUE(urg.receiveData(scan));
  long32 timestamp = 77;
  EXPECT_FALSE(urg.receiveData(scan, &timestamp));
  EXPECT_EQ(timestamp, 77);
  sensor.scans.push_back(scanReply("GD0000000001", 160, {42}));
  urg.requestData();
  ASSERT_TRUE(urg.receiveData(scan, &timestamp));
  EXPECT_EQ(timestamp, 160 + 16777216);
}

TEST_F(UrgTest, StepsAndDirectionsOfBothSensors)
{
  const double pi = 3.141592653589793;
  const double half_step = pi / 1440;  // half of 2 pi / 1440
  connectTo(utm30lx());
  struct RadCase { double rad; int index; };
  const RadCase utm_rad[] = {{0.0, 540}, {pi / 2, 900}, {half_step, 541}, {-half_step, 540}, {3.0, 1080},
                             {-3.0, 0}, {1e300, 1080}, {-1e300, 0}, {std::nan(""), 0}};
  for (const RadCase& c : utm_rad) {
    EXPECT_EQ(urg.rad2index(c.rad), c.index) << c.rad;
  }
  EXPECT_DOUBLE_EQ(urg.index2rad(0), -2.356194490192345);
  EXPECT_DOUBLE_EQ(urg.index2rad(540), 0.0);
  EXPECT_DOUBLE_EQ(urg.index2rad(1080), 2.356194490192345);

  connectTo(urg04lx());
  EXPECT_EQ(urg.scanMsec(), 100);
  EXPECT_EQ(urg.rad2index(0.0), 384);
  EXPECT_EQ(urg.rad2index(-3.0), 0) << "clamped at 0, not at AMIN";
  EXPECT_DOUBLE_EQ(urg.index2rad(44), -2.086213871524472);
  EXPECT_DOUBLE_EQ(urg.index2rad(725), 2.0923497946760143);
}

TEST_F(UrgTest, CaptureSettingsShapeTheRequests)
{
  connectTo(utm30lx());
  urg.setSkipLines(3);
  urg.setSkipLines(0);
  urg.setSkipLines(100);
  urg.requestData();
  EXPECT_EQ(link.sent.back(), "GD0000108003\n");

  urg.setCaptureMode(1);
  urg.setCaptureTimes(150);
  urg.requestData();
  EXPECT_EQ(link.sent.back(), "MD0000108003000\n");
  urg.setCaptureTimes(99);
  urg.requestData();
  EXPECT_EQ(link.sent.back(), "MD0000108003099\n");

  const size_t sends = link.sent.size();
  urg.setCaptureMode(2);
  urg.requestData();
  EXPECT_EQ(link.sent.size(), sends) << "an unknown mode requests nothing";

  // A step of five digits would cut the line end off the request: nothing is sent.
  urg.setCaptureMode(0);
  urg.setCaptureRange(0, 10000);
  const size_t before = link.sent.size();
  urg.requestData();
  EXPECT_EQ(link.sent.size(), before);
}

TEST_F(UrgTest, AContinuousCaptureReadsTheAcknowledgementFirst)
{
  connectTo(utm30lx());
  urg.setCaptureRange(0, 2);
  urg.setCaptureMode(1);
  urg.setCaptureTimes(2);
  sensor.scans.push_back(reply("MD0000000201002", "00") + scanReply("MD0000000201001", 10, {1, 2, 3}, 3, "99") +
                         scanReply("MD0000000201000", 20, {4, 5, 6}, 3, "99"));
  urg.requestData();
  EXPECT_EQ(link.sent, std::vector<std::string>{"MD0000000201002\n"}) << "MD needs no BM";

  std::vector<long32> scan;
  EXPECT_FALSE(urg.receiveData(scan));
  EXPECT_STREQ(urg.what(), "capture fail.");
  ASSERT_TRUE(urg.receiveData(scan));
  EXPECT_EQ(scan, (std::vector<long32>{1, 2, 3}));
  ASSERT_TRUE(urg.receiveData(scan));
  EXPECT_EQ(scan, (std::vector<long32>{4, 5, 6}));
}

TEST_F(UrgTest, ChangingTheRangeStopsTheLaser)
{
  connectTo(utm30lx());
  urg.requestData();
  link.input.clear();  // the GD goes unanswered
  urg.setCaptureRange(10, 20);
  EXPECT_EQ(link.sent.back(), "QT\n");
  urg.requestData();
  EXPECT_EQ(link.sent.back(), "GD0010002001\n");
}

TEST_F(UrgTest, ASecondConnectStopsTheLaserAndReopensTheLink)
{
  connectTo(utm30lx());
  urg.requestData();  // laser on
  const int disconnects = link.disconnects;
  ASSERT_TRUE(urg.connect("/dev/ttyACM0", 115200));
  ASSERT_GE(link.sent.size(), 3u);
  EXPECT_EQ(link.sent[2], "QT\n");
  EXPECT_EQ(link.disconnects, disconnects + 1);
  EXPECT_EQ(link.connects, 2);
  EXPECT_STREQ(urg.what(), "connected.");
}

TEST_F(UrgTest, DisconnectStopsTheLaserAndClosesTheLink)
{
  connectTo(utm30lx());
  urg.requestData();
  urg.disconnect();
  EXPECT_EQ(link.sent.back(), "QT\n");
  EXPECT_FALSE(urg.isConnected());
  EXPECT_EQ(urg.timestamp(), -1);
  std::vector<long32> scan;
  EXPECT_FALSE(urg.receiveData(scan));
  EXPECT_STREQ(urg.what(), "not connected.");
}

TEST_F(UrgTest, FailedConnectsLeaveTheLinkClosedWithTheReason)
{
  struct Case { const char* name; std::function<void()> spoil; std::string text; };
  const Case cases[] = {
      {"silent sensor", [this] { link.responder = nullptr; }, "baudrate is not detected."},
      {"no PP", [this] { sensor.profile.pp_lines.clear(); }, "Invalid PP response."},
      {"link cannot open", [this] { link.connect_ok = false; link.error = "no such port."; }, "no such port."},
  };
  urg.setConnection(&link);
  for (const Case& c : cases) {
    link = ScriptedConnection();
    sensor = FakeSensor();
    link.responder = std::ref(sensor);
    c.spoil();
    EXPECT_FALSE(urg.connect("/dev/ttyACM0", 115200)) << c.name;
    EXPECT_EQ(urg.what(), c.text) << c.name;
    EXPECT_FALSE(link.open) << c.name;
    EXPECT_LE(link.waited_msec, 4000) << c.name;
  }
}

TEST_F(UrgTest, VersionLinesAndSensorClock)
{
  connectTo(utm30lx());
  std::vector<std::string> lines;
  ASSERT_TRUE(urg.versionLines(lines));
  EXPECT_EQ(lines, sensor.version);
  // The stand-in does not know TM0: the estimate fails.
  EXPECT_EQ(urg.timestamp(), -1);
}

TEST(UrgDeviceOwnLink, ConnectMakesASerialPortOfItsOwn)
{
  TempDir dir;
  UrgDevice urg;
  // No such device: the port's own text comes back, and the port stays for the next connect.
  EXPECT_FALSE(urg.connect("/nonexistent/ttyACM9", 115200));
  EXPECT_STRNE(urg.what(), "not connected.");
  EXPECT_STRNE(urg.what(), "");
  tolm::Connection* port = urg.connection();
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(urg.connect("/nonexistent/ttyACM9", 115200));
  EXPECT_EQ(urg.connection(), port);
}

namespace
{
  // The stand-in sensor behind a real loopback socket, served from a thread of its own.
  class SocketSensor
  {
  public:
    explicit SocketSensor(FakeSensor sensor) : sensor_(std::move(sensor))
    {
      listening_ = listener_.listen(0);
      if (listening_) {
        thread_ = std::thread([this] { serve(); });
      }
    }
    ~SocketSensor()
    {
      stop_ = true;
      if (thread_.joinable()) {
        thread_.join();
      }
    }
    bool listening() const { return listening_; }
    unsigned short port() const { return listener_.port(); }

  private:
    void serve()
    {
      std::unique_ptr<tolm::TcpipSocket> client;
      std::string held;
      while (!stop_) {
        if (!client) {
          client.reset(listener_.accept(20));
          continue;
        }
        char chunk[256];
        const int n = client->receive(chunk, sizeof(chunk), 20);
        if (n < 0) {
          break;
        }
        held.append(chunk, static_cast<size_t>(n));
        for (size_t end; (end = held.find('\n')) != std::string::npos;) {
          const std::string answer = sensor_(held.substr(0, end + 1), 0);
          held.erase(0, end + 1);
          if (!answer.empty()) {
            client->send(answer.data(), answer.size());
            client->flush();
          }
        }
      }
    }

    FakeSensor sensor_;
    tolm::TcpListener listener_;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
}

TEST(UrgDeviceOverTcp, ConnectsScansAndTimesOutOnARealSocket)
{
  TempDir dir;
  FakeSensor sensor;
  sensor.scans.push_back("GD0044004601\n00P\n00CBU\n0?X0GL0OJC\n\n");  // the second GD goes unanswered
  SocketSensor server(sensor);
  ASSERT_TRUE(server.listening());

  tolm::TcpipSocket socket;
  UrgDevice urg;
  urg.setConnection(&socket);
  // As in simulation: the port in place of the bit rate, SS with 115200, the port kept as the rate.
  ASSERT_TRUE(urg.connect("127.0.0.1", server.port())) << urg.what();
  EXPECT_EQ(socket.baudrate(), server.port());
  EXPECT_EQ(urg.maxScanLines(), 1080);

  urg.setCaptureRange(44, 46);
  urg.requestData();
  std::vector<long32> scan;
  long32 timestamp = 0;
  ASSERT_TRUE(urg.receiveData(scan, &timestamp)) << urg.what();
  EXPECT_EQ(timestamp, 1234);
  ASSERT_EQ(scan.size(), 47u);
  EXPECT_EQ(scan[46], 2010);

  urg.requestData();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(urg.receiveData(scan, &timestamp));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_STREQ(urg.what(), "capture fail.");
  EXPECT_GE(waited.count(), 900);
  EXPECT_LT(waited.count(), 2000);
  urg.disconnect();
}
