#include "range_finder/UrgDevice.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <fstream>
#include <set>
#include <sstream>
#include "connection/TcpListener.h"
#include "connection/TcpipSocket.h"
#include "monitor/MonitorModeManager.h"
#include "monitor/mConnection.h"
#include "ChildProcess.h"
#include "LaggingSensorLink.h"
#include "OutputCapture.h"
#include "ScriptedConnection.h"
#include "SimulatedTime.h"
#include "SpyConnection.h"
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

namespace
{
  const int CycleMsec = 100;
  const int LastStep = 39;
  // Echo, status and time stamp of a reply for steps 0 to 39, then its two data lines.
  const size_t HeadBytes = 13 + 4 + 6;
  const size_t FirstDataLine = 66;

  struct CycleResult
  {
    int request;  // the GD that the cycle sent, counted from 1; 0 when it sent none
    long start;   // on the link's clock
    bool ok;
    std::vector<long32> scan;
    long32 stamp;
  };

  // Control cycles as the robot program runs them: request, receive, a clock read when asked,
  // then the rest of the cycle. Without a link (Playback) the requests are not known.
  std::vector<CycleResult> runCycles(UrgDevice& urg, LaggingSensorLink* link, int count, bool clock_read = false)
  {
    std::vector<CycleResult> cycles;
    for (int i = 0; i < count; ++i) {
      CycleResult r;
      r.start = link ? link->now_msec : 0;
      const int before = link ? link->gd_count : 0;
      urg.requestData();
      r.request = link && link->gd_count != before ? link->gd_count : 0;
      r.stamp = -1;
      r.ok = urg.receiveData(r.scan, &r.stamp);
      if (clock_read) {
        urg.timestamp();
      }
      if (link) {
        link->waitUntil(r.start + CycleMsec);
      }
      cycles.push_back(r);
    }
    return cycles;
  }

  std::string describe(const std::vector<CycleResult>& cycles)
  {
    std::ostringstream out;
    for (const CycleResult& c : cycles) {
      out << c.request << " at " << c.start << ": " << c.ok << " " << c.scan.size();
      if (!c.scan.empty()) {
        out << " " << c.scan.front() << ".." << c.scan.back();
      }
      out << " stamp " << c.stamp << "\n";
    }
    return out.str();
  }

  // What the driver itself reports, for comparing a Playback with its Recording.
  std::string results(const std::vector<CycleResult>& cycles)
  {
    std::ostringstream out;
    for (const CycleResult& c : cycles) {
      out << c.ok << " " << c.scan.size();
      if (!c.scan.empty()) {
        out << " " << c.scan.front() << ".." << c.scan.back();
      }
      out << " " << c.stamp << "\n";
    }
    return out.str();
  }

  // Scan n holds n on every step. What a failed read leaves is used by the program as well, so
  // no entry of any scan may come from another request; a cycle that sent nothing gets nothing.
  void expectOnlyOwnScans(const std::vector<CycleResult>& cycles, const std::string& name)
  {
    for (const CycleResult& c : cycles) {
      for (long32 v : c.scan) {
        ASSERT_EQ(v, c.request) << name << ": the scan of request " << c.request << "\n" << describe(cycles);
      }
      if (c.ok) {
        ASSERT_NE(c.request, 0) << name << "\n" << describe(cycles);
        EXPECT_EQ(c.scan.size(), static_cast<size_t>(LastStep + 1)) << name << ", request " << c.request;
        EXPECT_EQ(c.stamp, c.request) << name;
      }
    }
  }

  // Cycles that went wrong, counted from 1.
  std::set<int> failedCycles(const std::vector<CycleResult>& cycles)
  {
    std::set<int> failed;
    for (size_t i = 0; i < cycles.size(); ++i) {
      if (!cycles[i].ok) {
        failed.insert(static_cast<int>(i) + 1);
      }
    }
    return failed;
  }

  // From the third cycle that starts after the fault is over, every cycle gets its own scan.
  void expectFreshAfter(const std::vector<CycleResult>& cycles, long fault_end, const std::string& name)
  {
    size_t first_after = cycles.size();
    for (size_t i = 0; i < cycles.size(); ++i) {
      if (cycles[i].start >= fault_end) {
        first_after = i;
        break;
      }
    }
    ASSERT_LT(first_after + 2, cycles.size()) << name << ": too few cycles after the fault\n" << describe(cycles);
    for (size_t i = first_after + 2; i < cycles.size(); ++i) {
      EXPECT_TRUE(cycles[i].ok) << name << ", cycle " << i + 1 << "\n" << describe(cycles);
    }
  }

  // Every read ends: by default no cycle takes longer than the echo wait of the read and of the
  // fence of the next request, with a little for the replies themselves.
  void expectBoundedCycles(const std::vector<CycleResult>& cycles, long end, const std::string& name,
                           long bound = 2300)
  {
    for (size_t i = 0; i < cycles.size(); ++i) {
      const long next = i + 1 < cycles.size() ? cycles[i + 1].start : end;
      EXPECT_LE(next - cycles[i].start, bound) << name << ", cycle " << i + 1 << "\n" << describe(cycles);
    }
  }

  class LaggingSensorTest : public ::testing::Test
  {
  protected:
    void connect(UrgDevice& driver, tolm::Connection& con)
    {
      driver.setConnection(&con);
      ASSERT_TRUE(driver.connect("/dev/ttyACM0", 115200)) << driver.what();
      driver.setCaptureRange(0, LastStep);
    }

    TempDir dir;  // a reply cut in a data line writes the checksum diagnostics
    LaggingSensorLink link;
    UrgDevice urg;
  };
}

// The driver waits 1000 ms for an echo and 100 ms between the bytes of a reply. Whatever goes
// wrong with a reply, no scan is ever another request's, and from the third cycle after the
// fault every cycle gets its own scan again, without a reconnect.
TEST_F(LaggingSensorTest, NoFaultLeavesTheDriverStaleOrStuck)
{
  auto drop_tail = [](const std::string& reply) {
    // The last data line and the empty line.
    return reply.substr(0, HeadBytes + FirstDataLine);
  };
  auto drop_final_lf = [](const std::string& reply) { return reply.substr(0, reply.size() - 1); };
  auto lf_in_data = [](const std::string& reply) {
    return reply.substr(0, HeadBytes + 30) + "\n" + reply.substr(HeadBytes + 30);
  };
  auto lf_between_lines = [](const std::string& reply) {
    return reply.substr(0, HeadBytes + FirstDataLine) + "\n" + reply.substr(HeadBytes + FirstDataLine);
  };
  struct Case
  {
    const char* name;
    std::function<void(LaggingSensorLink&)> spoil;
    std::set<int> failed;  // cycles, from 1
  };
  const Case cases[] = {
      {"one reply 1.5 s late", [](LaggingSensorLink& l) { l.late_msec[3] = 1500; }, {3}},
      {"a stall of 3.5 s during a GD wait", [](LaggingSensorLink& l) { l.late_msec[3] = 3500; }, {3, 4, 5}},
      {"a stall of 9.5 s during a GD wait", [](LaggingSensorLink& l) { l.late_msec[3] = 9500; },
       {3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"a stall of 3.5 s at the first BM", [](LaggingSensorLink& l) { l.late_command_msec[{"BM", 1}] = 3500; },
       {1, 2, 3}},
      {"a stall of 9.5 s at the first BM", [](LaggingSensorLink& l) { l.late_command_msec[{"BM", 1}] = 9500; },
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"a BM reply 1.2 s late", [](LaggingSensorLink& l) { l.late_command_msec[{"BM", 1}] = 1200; }, {1}},
      {"300 ms pause in a data line", [](LaggingSensorLink& l) { l.pause_inside[3] = {HeadBytes + 30, 300}; }, {3}},
      {"300 ms pause after the echo", [](LaggingSensorLink& l) { l.pause_inside[3] = {13, 300}; }, {3}},
      // All values came: the scan is good. The next request waits for the late end, longer
      // than an echo wait.
      {"1.5 s pause before the empty line",
       [](LaggingSensorLink& l) { l.pause_inside[3] = {HeadBytes + FirstDataLine + 58, 1500}; }, {4}},
      {"the last data line and the empty line lost", [=](LaggingSensorLink& l) { l.mangle[3] = drop_tail; }, {3}},
      {"the final line end lost", [=](LaggingSensorLink& l) { l.mangle[3] = drop_final_lf; }, {}},
      {"an extra line end in a data line", [=](LaggingSensorLink& l) { l.mangle[3] = lf_in_data; }, {3}},
      {"an extra line end between data lines", [=](LaggingSensorLink& l) { l.mangle[3] = lf_between_lines; }, {3}},
      {"a request never answered", [](LaggingSensorLink& l) { l.late_msec[3] = LaggingSensorLink::Dropped; }, {3}},
      // The scan itself is good; the requests after it give up on the stream a line budget at a
      // time, and the one that reaches its end is answered.
      {"data lines without end for 6 s", [](LaggingSensorLink& l) { l.endless_msec[3] = 6000; }, {4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    link = LaggingSensorLink();
    UrgDevice driver;
    connect(driver, link);
    c.spoil(link);
    const std::vector<CycleResult> cycles = runCycles(driver, &link, 20);
    expectOnlyOwnScans(cycles, c.name);
    expectFreshAfter(cycles, link.fault_end_msec, c.name);
    expectBoundedCycles(cycles, link.now_msec, c.name);
    EXPECT_EQ(failedCycles(cycles), c.failed) << c.name << "\n" << describe(cycles);
  }
}

// The clock exchange puts the sensor in its time-adjust mode, where it answers 0E to everything
// but TM1 and TM2 until TM2 comes. When a reply of that exchange goes missing, the next fence finds
// the mode and leaves it with TM2 before anything else: no reconnect is needed, and every cycle
// from the third after the fault gets its own scan.
TEST_F(LaggingSensorTest, ALostClockReplyDoesNotLockTheSensorOut)
{
  using Missing = std::set<std::pair<std::string, int>>;  // command and occurrence, from 1
  struct Case
  {
    const char* name;
    Missing lost;                 // replies that never come
    int late_tm0_msec;
    bool range_change;            // a QT after the clock exchange
    std::set<int> failed;         // cycles, from 1
  };
  const Case cases[] = {
      {"the TM0 reply lost", {{"TM0", 1}}, 0, false, {}},
      {"the TM0 reply 1.5 s late", {}, 1500, false, {}},
      {"the TM1 reply lost", {{"TM1", 1}}, 0, false, {}},
      {"the TM0 reply lost, then a range change", {{"TM0", 1}}, 0, true, {}},
      // The QT of the range change is in flight: the fence is a GD, answered 0E as well.
      {"the TM0 reply and the QT after it lost", {{"TM0", 1}, {"QT", 2}}, 0, true, {}},
      {"the TM0 reply lost and the TM2 that leaves the mode", {{"TM0", 1}, {"TM2", 1}}, 0, false, {4}},
  };
  for (const Case& c : cases) {
    link = LaggingSensorLink();
    link.commands.knows_time = true;
    auto count = std::make_shared<std::map<std::string, int>>();
    const Missing lost = c.lost;
    link.spoil = [count, lost](const std::string& request, std::string& reply, int&, std::pair<size_t, int>&) {
      if (lost.count({request, ++(*count)[request]}) == 0) {
        return false;
      }
      reply.clear();
      return true;
    };
    if (c.late_tm0_msec > 0) {
      link.late_command_msec[{"TM0", 1}] = c.late_tm0_msec;
    }
    UrgDevice driver;
    connect(driver, link);
    std::vector<CycleResult> cycles = runCycles(driver, &link, 3);
    EXPECT_EQ(driver.timestamp(), -1) << c.name;
    if (c.range_change) {
      driver.setCaptureRange(0, LastStep);
    }
    const std::vector<CycleResult> after = runCycles(driver, &link, 8);
    cycles.insert(cycles.end(), after.begin(), after.end());
    EXPECT_FALSE(link.commands.time_adjust) << c.name;
    expectOnlyOwnScans(cycles, c.name);
    expectFreshAfter(cycles, link.fault_end_msec, c.name);
    expectBoundedCycles(cycles, link.now_msec, c.name);
    EXPECT_EQ(failedCycles(cycles), c.failed) << c.name << "\n" << describe(cycles);
  }
}

// A sensor silent for minutes gets a fence a cycle, and none of them shares its echo with a
// request still in flight: so once the sensor answers again, the first fence's reply marks where
// the stream is in step, and the driver is back within three cycles.
TEST_F(LaggingSensorTest, ASensorSilentForMinutesIsBackWithinThreeCycles)
{
  connect(urg, link);
  const long silent_until = 300000;
  link.spoil = [this, silent_until](const std::string&, std::string& reply, int&, std::pair<size_t, int>&) {
    if (link.now_msec >= silent_until) {
      return false;
    }
    reply.clear();
    return true;
  };
  std::vector<CycleResult> cycles;
  while (link.now_msec < silent_until + 1000 && cycles.size() < 1000) {
    const std::vector<CycleResult> more = runCycles(urg, &link, 10);
    cycles.insert(cycles.end(), more.begin(), more.end());
  }
  EXPECT_GT(cycles.size(), 250u) << "a fence a cycle, one echo wait each";
  expectOnlyOwnScans(cycles, "silent");
  expectFreshAfter(cycles, link.fault_end_msec, "silent");
  expectBoundedCycles(cycles, link.now_msec, "silent");
}

// A sensor silent for longer than the most requests kept in flight last: one that lost what it
// was sent (power lost, link up), or one that answers what it was sent in the last two minutes
// late, as after the longest stall of the fault tables. With or without a clock read each cycle,
// no read is ever another request's, the driver keeps sending no more than a fence per echo wait,
// and once the sensor answers again it has its own fresh scan within three cycles, without a
// reconnect.
TEST_F(LaggingSensorTest, ASilenceOfAnyLengthEndsWithinThreeCycles)
{
  const long Minute = 60000;
  const long LateMsec = 120000;
  struct Case
  {
    const char* name;
    long silent_msec;
    bool answered_late;
    bool clock_read;
  };
  const Case cases[] = {
      {"70 min, lost", 70 * Minute, false, false},
      {"70 min, lost, a clock read each cycle", 70 * Minute, false, true},
      {"70 min, the last 2 min answered late", 70 * Minute, true, false},
      {"70 min, the last 2 min answered late, a clock read each cycle", 70 * Minute, true, true},
      {"3 h, lost", 180 * Minute, false, false},
      {"3 h, lost, a clock read each cycle", 180 * Minute, false, true},
      {"3 h, the last 2 min answered late", 180 * Minute, true, false},
      {"3 h, the last 2 min answered late, a clock read each cycle", 180 * Minute, true, true},
  };
  for (const Case& c : cases) {
    link = LaggingSensorLink();
    link.commands.knows_time = true;
    UrgDevice driver;
    connect(driver, link);
    std::vector<CycleResult> cycles = runCycles(driver, &link, 3, c.clock_read);
    const long silent_from = link.now_msec;
    const long silent_until = silent_from + c.silent_msec;
    const long answered_from = c.answered_late ? silent_until - LateMsec : silent_until;
    link.hold_until_msec = c.answered_late ? silent_until : 0;
    link.spoil = [&](const std::string&, std::string& reply, int&, std::pair<size_t, int>&) {
      if (link.now_msec >= answered_from) {
        return false;
      }
      reply.clear();
      return true;
    };
    const size_t sends_before = link.sent.size();
    while (link.now_msec < silent_until + 1000) {
      const std::vector<CycleResult> more = runCycles(driver, &link, 10, c.clock_read);
      cycles.insert(cycles.end(), more.begin(), more.end());
    }
    const std::vector<CycleResult> after = runCycles(driver, &link, 10, c.clock_read);
    cycles.insert(cycles.end(), after.begin(), after.end());

    int stale = 0;
    for (const CycleResult& r : cycles) {
      for (long32 v : r.scan) {
        if (v != r.request) {
          ++stale;
          break;
        }
      }
    }
    EXPECT_EQ(stale, 0) << c.name << ": reads with another request's scan";

    // Bytes sent by the minute of the silence: a fence per echo wait at most, and some in each.
    std::map<long, size_t> per_minute;
    for (size_t i = sends_before; i < link.sent.size() && link.sent_at[i] < silent_until; ++i) {
      per_minute[(link.sent_at[i] - silent_from) / Minute] += link.sent[i].size();
    }
    size_t most = 0;
    size_t least = SIZE_MAX;
    for (long m = 0; m < c.silent_msec / Minute; ++m) {
      most = std::max(most, per_minute[m]);
      least = std::min(least, per_minute[m]);
    }
    const size_t fence_bytes = 13;  // the longest fence, a GD line
    EXPECT_LE(most, (Minute / 1000 + 1) * fence_bytes) << c.name << ": the most bytes sent in a minute";
    EXPECT_GT(least, 0u) << c.name << ": the fewest bytes sent in a minute";

    const long answered_again = std::max(link.fault_end_msec, silent_until);
    size_t first_after = cycles.size();
    for (size_t i = 0; i < cycles.size(); ++i) {
      if (cycles[i].start >= answered_again) {
        first_after = i;
        break;
      }
    }
    ASSERT_LT(first_after + 3, cycles.size()) << c.name;
    int failed_after = 0;
    for (size_t i = first_after + 2; i < cycles.size(); ++i) {
      failed_after += cycles[i].ok ? 0 : 1;
    }
    EXPECT_EQ(failed_after, 0) << c.name << ": failed cycles from the third after the sensor answered again, of "
                               << cycles.size() - first_after - 2;
  }
}

// Faults of every kind at random, on any reply (scans, BM, the fences of the recovery itself),
// for the first seconds of a run: late replies and stalls, replies lost whole, cut at a line,
// missing a line, with an empty line added, paused in the middle, with bytes lost, added or
// changed. No scan is ever another request's, and from the third cycle after the last fault
// every cycle gets its own scan.
TEST_F(LaggingSensorTest, RandomFaultsNeverGiveAStaleScan)
{
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    std::uint32_t state = seed * 2654435761u;
    auto next = [&state](std::uint32_t bound) {
      state = state * 1103515245u + 12345u;
      return ((state >> 8) & 0xffffff) % bound;
    };
    link = LaggingSensorLink();
    bool armed = false;  // from the first cycle on
    const long faults_until = 6000;
    link.spoil = [&](const std::string&, std::string& reply, int& extra, std::pair<size_t, int>& pause) {
      if (!armed || link.now_msec >= faults_until || next(4) != 0) {
        return false;
      }
      std::vector<size_t> ends;  // the position after each line end
      for (size_t i = 0; i < reply.size(); ++i) {
        if (reply[i] == '\n') {
          ends.push_back(i + 1);
        }
      }
      const size_t at = ends[next(static_cast<std::uint32_t>(ends.size()))];
      switch (next(10)) {
      case 0: extra = static_cast<int>(next(4000)); break;
      case 1: reply.clear(); break;
      case 2: reply.erase(at); break;  // cut after a line
      case 3: reply.pop_back(); break;  // the final line end lost
      case 4: {
        // A whole line lost.
        const size_t line = next(static_cast<std::uint32_t>(ends.size()));
        const size_t from = line == 0 ? 0 : ends[line - 1];
        reply.erase(from, ends[line] - from);
        break;
      }
      case 5: reply.insert(at, "\n"); break;  // an empty line added
      case 6: pause = {next(static_cast<std::uint32_t>(reply.size())), static_cast<int>(next(2500))}; break;
      case 7: reply.erase(next(static_cast<std::uint32_t>(reply.size())), 1 + next(8)); break;
      case 8: reply.insert(next(static_cast<std::uint32_t>(reply.size())), 1, static_cast<char>(next(256))); break;
      default: reply[next(static_cast<std::uint32_t>(reply.size()))] = static_cast<char>(next(256)); break;
      }
      return true;
    };
    UrgDevice driver;
    connect(driver, link);
    armed = true;
    std::vector<CycleResult> cycles = runCycles(driver, &link, 60);
    while (link.now_msec < link.fault_end_msec + 2000 && cycles.size() < 400) {
      const std::vector<CycleResult> more = runCycles(driver, &link, 10);
      cycles.insert(cycles.end(), more.begin(), more.end());
    }
    const std::string name = "seed " + std::to_string(seed);
    // Bytes lost, added or changed make garbage of a reply's own values now and then (its check
    // characters are six bits); what must never come is another request's scan.
    const auto other_request = [&](long32 value, int own) { return value != own && value >= 1 && value <= link.gd_count; };
    for (const CycleResult& c : cycles) {
      const bool uniform = !c.scan.empty() && c.scan == std::vector<long32>(c.scan.size(), c.scan.front());
      ASSERT_FALSE(c.ok && other_request(c.stamp, c.request)) << name << "\n" << describe(cycles);
      ASSERT_FALSE(c.scan.size() == LastStep + 1u && uniform && other_request(c.scan.front(), c.request))
          << name << "\n" << describe(cycles);
    }
    expectFreshAfter(cycles, link.fault_end_msec, name);
    // A cycle may wait through several late replies that keep coming, each within its wait.
    expectBoundedCycles(cycles, link.now_msec, name, 6000);
    if (HasFailure()) {
      break;
    }
  }
}

// Each request is answered by the next read, as the reads come: two requests and then two reads
// give both scans in order. A request whose read has not come yet is not late.
TEST_F(LaggingSensorTest, PipelinedRequestsAreReadInOrder)
{
  connect(urg, link);
  std::vector<long32> scan;
  long32 stamp = -1;
  urg.requestData();
  urg.requestData();
  ASSERT_TRUE(urg.receiveData(scan, &stamp)) << urg.what();
  EXPECT_EQ(stamp, 1);
  EXPECT_EQ(scan, std::vector<long32>(LastStep + 1, 1));
  ASSERT_TRUE(urg.receiveData(scan, &stamp)) << urg.what();
  EXPECT_EQ(stamp, 2);
  EXPECT_EQ(scan, std::vector<long32>(LastStep + 1, 2));
  EXPECT_LT(link.now_msec, 200) << "no read waited";

  // The first of two replies late: its read fails; the second read takes the late reply as the
  // first request's, and then its own.
  link.late_msec[3] = 1500;
  urg.requestData();
  urg.requestData();
  EXPECT_FALSE(urg.receiveData(scan, &stamp));
  EXPECT_TRUE(scan.empty());
  ASSERT_TRUE(urg.receiveData(scan, &stamp)) << urg.what();
  EXPECT_EQ(stamp, 4);
  EXPECT_EQ(scan, std::vector<long32>(LastStep + 1, 4));
  const std::vector<CycleResult> cycles = runCycles(urg, &link, 3);
  expectOnlyOwnScans(cycles, "after pipelined requests");
  EXPECT_TRUE(failedCycles(cycles).empty()) << describe(cycles);
}

// A command sent between a request and its read is answered after the scan: the scan is read
// first and kept for the read, so both the command and the read get their own replies.
TEST_F(LaggingSensorTest, ACommandBetweenARequestAndItsReadKeepsTheScan)
{
  connect(urg, link);
  std::vector<CycleResult> cycles = runCycles(urg, &link, 2);
  urg.requestData();
  const size_t before = link.sent.size();
  urg.setCaptureRange(0, LastStep);  // QT
  ASSERT_EQ(link.sent.size(), before + 1);
  EXPECT_EQ(link.sent.back(), "QT\n");
  std::vector<long32> scan;
  long32 stamp = -1;
  ASSERT_TRUE(urg.receiveData(scan, &stamp)) << urg.what();
  EXPECT_EQ(stamp, 3);
  EXPECT_EQ(scan, std::vector<long32>(LastStep + 1, 3));
  const std::vector<CycleResult> after = runCycles(urg, &link, 3);
  EXPECT_EQ(link.sent[before + 1], "BM\n") << "the QT was answered: the laser is known to be off";
  expectOnlyOwnScans(after, "after the command");
  EXPECT_TRUE(failedCycles(after).empty()) << describe(after);
}

// A command sent while a scan reply is late gets its own reply, and the scans after it theirs.
TEST_F(LaggingSensorTest, ACommandBehindALateReplyReadsItsOwnReply)
{
  connect(urg, link);
  link.late_msec[3] = 1500;
  std::vector<CycleResult> cycles = runCycles(urg, &link, 3);
  const size_t before = link.sent.size();
  urg.setCaptureRange(0, LastStep);  // QT
  const std::vector<CycleResult> after = runCycles(urg, &link, 6);
  cycles.insert(cycles.end(), after.begin(), after.end());
  expectOnlyOwnScans(cycles, "QT behind a late reply");
  EXPECT_EQ(failedCycles(cycles), std::set<int>{3}) << describe(cycles);
  ASSERT_GE(link.sent.size(), before + 3);
  EXPECT_EQ(link.sent[before], "QT\n");
  EXPECT_EQ(link.sent[before + 1], "BM\n") << "the QT succeeded: the laser is known to be off";
}

// A reconnect during a stall: the late replies that come meanwhile are read past, and the scans
// after it are the driver's own.
TEST_F(LaggingSensorTest, AReconnectAfterAStall)
{
  connect(urg, link);
  link.late_msec[3] = 3500;
  std::vector<CycleResult> cycles = runCycles(urg, &link, 4);
  EXPECT_EQ(failedCycles(cycles), (std::set<int>{3, 4})) << describe(cycles);
  ASSERT_TRUE(urg.connect("/dev/ttyACM0", 115200)) << urg.what();
  urg.setCaptureRange(0, LastStep);
  const std::vector<CycleResult> after = runCycles(urg, &link, 5);
  expectOnlyOwnScans(after, "after the reconnect");
  EXPECT_TRUE(failedCycles(after).empty()) << describe(after);
}

// What the driver reads past goes through the connection like any reply, so a recording of a
// stall and a cut reply replays with the same results, call for call, and sends the same bytes.
TEST_F(LaggingSensorTest, RecordingAndPlaybackAgreeThroughFaults)
{
  const int recorded = tolm_test::runInChild(
      [] {
        tolm::MonitorModeManager::object()->setMode(tolm::Recording);
        LaggingSensorLink sensor;
        sensor.late_msec[3] = 3500;
        sensor.pause_inside[9] = {HeadBytes + 30, 300};
        sensor.mangle[12] = [](const std::string& reply) { return reply.substr(0, reply.size() - 1); };
        std::string cycle_results;
        {
          tolm::mConnection logged(&sensor);
          UrgDevice driver;
          driver.setConnection(&logged);
          if (!driver.connect("/dev/ttyACM0", 115200)) {
            return 2;
          }
          driver.setCaptureRange(0, LastStep);
          const std::vector<CycleResult> cycles = runCycles(driver, &sensor, 16);
          cycle_results = results(cycles);
          std::ofstream("failed.txt") << failedCycles(cycles).size();
        }
        std::string sent;
        for (const std::string& s : sensor.sent) {
          sent += s;
        }
        std::ofstream("recorded.txt") << cycle_results;
        std::ofstream("sent.txt") << sent;
        return 0;
      },
      60000);
  ASSERT_EQ(recorded, 0);
  const std::string expected = fileText("recorded.txt");
  EXPECT_EQ(fileText("failed.txt"), "4") << expected;

  tolm::MonitorModeManager::object()->setMode(tolm::Playback);
  tolm_test::SimulatedTime time(true);
  ScriptedConnection never_opened;
  tolm::mConnection replay(&never_opened);
  SpyConnection spy(&replay);
  connect(urg, spy);
  const std::vector<CycleResult> cycles = runCycles(urg, nullptr, 16);
  EXPECT_EQ(results(cycles), expected);
  EXPECT_EQ(spy.allSent(), fileText("sent.txt"));
  EXPECT_EQ(never_opened.connects, 0);
}

// Requests sent ahead of their reads, each read getting the scan of its own request: with nothing
// between the requests, with a clock exchange after each (it reads the scan before its own reply
// and keeps it), or with a change between two ranges before each (a QT that does the same, and a
// BM). Up to the limit every read succeeds; past it a request sends nothing and its read fails
// with the reason, in its turn, and the cycles after them are whole again.
TEST_F(LaggingSensorTest, EachOfManyRequestsAheadIsReadWithItsOwnScan)
{
  enum class Between { Nothing, ClockExchange, OtherRange };
  struct Kind { const char* name; Between between; };
  const Kind kinds[] = {{"plain", Between::Nothing},
                        {"a clock exchange between", Between::ClockExchange},
                        {"alternating ranges", Between::OtherRange}};
  const int limit = 128;
  const int depths[] = {1, 63, 64, 65, 100, limit, limit + 1, limit + 40};
  for (const Kind& kind : kinds) {
    for (int depth : depths) {
      const std::string name = std::string(kind.name) + ", " + std::to_string(depth) + " ahead";
      link = LaggingSensorLink();
      link.commands.knows_time = true;
      UrgDevice driver;
      connect(driver, link);
      std::vector<int> requests;  // the GD each request sent, 0 for none
      std::vector<int> lasts;
      for (int i = 0; i < depth; ++i) {
        const int last = kind.between == Between::OtherRange && i % 2 == 1 ? 19 : LastStep;
        if (kind.between == Between::OtherRange) {
          driver.setCaptureRange(0, last);
        }
        const int gds = link.gd_count;
        const size_t sends = link.sent.size();
        driver.requestData();
        requests.push_back(link.gd_count != gds ? link.gd_count : 0);
        lasts.push_back(last);
        if (i >= limit) {
          EXPECT_EQ(link.sent.size(), sends) << name << ": request " << i + 1 << " sends nothing";
        }
        if (kind.between == Between::ClockExchange) {
          EXPECT_GE(driver.timestamp(), 0) << name;
        }
      }
      for (int i = 0; i < depth; ++i) {
        std::vector<long32> scan;
        long32 stamp = -1;
        const bool ok = driver.receiveData(scan, &stamp);
        if (i < limit) {
          ASSERT_TRUE(ok) << name << ", read " << i + 1 << ": " << driver.what();
          ASSERT_EQ(requests[i], i + 1) << name;
          EXPECT_EQ(stamp, requests[i]) << name << ", read " << i + 1;
          EXPECT_EQ(scan, std::vector<long32>(static_cast<size_t>(lasts[i] + 1), requests[i]))
              << name << ", read " << i + 1;
        } else {
          EXPECT_FALSE(ok) << name << ", read " << i + 1;
          EXPECT_TRUE(scan.empty()) << name;
          EXPECT_STREQ(driver.what(), "capture fail: 128 scans already wait for their reads.") << name;
        }
      }
      EXPECT_LT(link.now_msec, 1000 + 60L * depth) << name << ": no read waited for a time-out";
      driver.setCaptureRange(0, LastStep);
      const std::vector<CycleResult> after = runCycles(driver, &link, 3);
      expectOnlyOwnScans(after, name);
      EXPECT_TRUE(failedCycles(after).empty()) << name << "\n" << describe(after);
    }
  }
}

// Full scans (1081 steps, 55 lines each) requested ahead, up to the limit, then one command, then
// the reads: the command reads every scan before its own reply and keeps it, so on a link without
// a fault the command succeeds, nothing is left unread, and each read gets its own scan without
// waiting for a time-out. A disconnect's laser-off is answered too before the link closes.
TEST_F(LaggingSensorTest, ACommandBetweenFullScansAheadCostsNoScan)
{
  const int FullLast = 1080;
  enum class Command { ClockRead, VersionRead, RangeChange, Disconnect };
  struct Kind { const char* name; Command command; };
  const Kind kinds[] = {{"a clock read", Command::ClockRead},
                        {"a version read", Command::VersionRead},
                        {"a range change", Command::RangeChange},
                        {"a disconnect", Command::Disconnect}};
  for (const Kind& kind : kinds) {
    for (int depth : {19, 64, 128}) {
      const std::string name = std::string(kind.name) + " after " + std::to_string(depth) + " full scans";
      link = LaggingSensorLink();
      link.commands.knows_time = true;
      UrgDevice driver;
      connect(driver, link);
      driver.setCaptureRange(0, FullLast);
      for (int i = 0; i < depth; ++i) {
        driver.requestData();
      }
      ASSERT_EQ(link.gd_count, depth) << name;
      const size_t sends = link.sent.size();
      std::vector<std::string> lines;
      switch (kind.command) {
      case Command::ClockRead: EXPECT_GE(driver.timestamp(), 0) << name; break;
      case Command::VersionRead:
        EXPECT_TRUE(driver.versionLines(lines)) << name;
        EXPECT_EQ(lines.size(), 2u) << name;
        break;
      case Command::RangeChange: driver.setCaptureRange(0, FullLast); break;
      case Command::Disconnect: driver.disconnect(); break;
      }
      EXPECT_EQ(link.size(), 0u) << name << ": every reply read";
      const std::vector<std::string> sent(link.sent.begin() + static_cast<std::ptrdiff_t>(sends), link.sent.end());
      if (kind.command == Command::RangeChange || kind.command == Command::Disconnect) {
        EXPECT_EQ(sent, std::vector<std::string>{"QT\n"}) << name;
      }
      int failed = 0;
      for (int i = 0; i < depth; ++i) {
        std::vector<long32> scan;
        long32 stamp = -1;
        const bool ok = driver.receiveData(scan, &stamp);
        if (kind.command == Command::Disconnect) {
          EXPECT_STREQ(driver.what(), "not connected.") << name;
          continue;
        }
        const bool own = ok && stamp == i + 1 && scan == std::vector<long32>(FullLast + 1, i + 1);
        failed += own ? 0 : 1;
      }
      EXPECT_EQ(failed, 0) << name << ": reads without their own scan";
      EXPECT_LT(link.now_msec, 1000) << name << ": no read waited for a time-out";
      if (kind.command == Command::Disconnect) {
        ASSERT_TRUE(driver.connect("/dev/ttyACM0", 115200)) << name;
      }
      driver.setCaptureRange(0, LastStep);
      const size_t before_cycles = link.sent.size();
      const std::vector<CycleResult> after = runCycles(driver, &link, 3);
      ASSERT_GT(link.sent.size(), before_cycles) << name;
      EXPECT_EQ(link.sent[before_cycles], "BM\n") << name << ": in step, the laser known to be off";
      expectOnlyOwnScans(after, name);
      EXPECT_TRUE(failedCycles(after).empty()) << name << "\n" << describe(after);
    }
  }
}

// A TM0 reply cut at any byte, the rest lost. The clock read leaves the time-adjust mode once:
// with the TM0 accepted it reads the clock, the fence that the cut calls for finding the mode that
// TM1 needs; with the TM0 failed it gives up, and the next fence finds the mode and leaves it. TM1
// is never refused, and every cycle after the clock read gets its own scan.
TEST_F(LaggingSensorTest, ACutTm0ReplyLeavesTheTimeAdjustModeOnce)
{
  const std::string whole = reply("TM0", "00");
  ASSERT_EQ(whole.size(), 9u);
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    const std::string name = "TM0 reply cut after " + std::to_string(cut) + " bytes";
    // Read whole: the status line, or its first character as a one-character status "0".
    const bool accepted = cut == 5 || cut >= 7;
    link = LaggingSensorLink();
    link.commands.knows_time = true;
    int tm1_refused = 0;
    link.spoil = [&](const std::string& request, std::string& answer, int&, std::pair<size_t, int>&) {
      if (request == "TM1" && answer.compare(4, 2, "00") != 0) {
        ++tm1_refused;
      }
      if (request != "TM0") {
        return false;
      }
      answer.erase(cut);
      return true;
    };
    UrgDevice driver;
    connect(driver, link);
    std::vector<CycleResult> cycles = runCycles(driver, &link, 2);
    const size_t sends = link.sent.size();
    const long32 clock = driver.timestamp();
    if (accepted) {
      EXPECT_GE(clock, 0) << name;
    } else {
      EXPECT_EQ(clock, -1) << name;
    }
    const std::vector<CycleResult> after = runCycles(driver, &link, 5);
    cycles.insert(cycles.end(), after.begin(), after.end());
    const auto tm2 = std::count(link.sent.begin() + static_cast<std::ptrdiff_t>(sends), link.sent.end(), "TM2\n");
    EXPECT_EQ(tm2, 1) << name;
    EXPECT_EQ(tm1_refused, 0) << name;
    EXPECT_FALSE(link.commands.time_adjust) << name;
    expectOnlyOwnScans(cycles, name);
    EXPECT_TRUE(failedCycles(cycles).empty()) << name << "\n" << describe(cycles);
  }
}

// A stall two minutes long, a fence a cycle: no fence takes the text of a request whose reply may
// still come, so the late replies are read past as their own requests', and the driver is back
// in the cycle after the stall, as after a short one.
TEST_F(LaggingSensorTest, AStallOfManyFencesEndsWhereItEnds)
{
  connect(urg, link);
  link.late_msec[3] = 120500;
  const std::vector<CycleResult> cycles = runCycles(urg, &link, 132);
  std::set<int> stalled;
  for (int i = 3; i <= 122; ++i) {
    stalled.insert(i);
  }
  expectOnlyOwnScans(cycles, "stall");
  expectFreshAfter(cycles, link.fault_end_msec, "stall");
  EXPECT_EQ(failedCycles(cycles), stalled) << describe(cycles);
}
