/*
 * Runs mUrgDevice against an emulated range sensor in the monitor modes None, Monitoring,
 * Simulation, Recording and Playback. A ScipEmulator answers behind an EmulatorLink, either a
 * pseudo-terminal or a TCP port, and keeps the commands it received for comparison. The playback
 * tests first let a child process record sensorSession into files, then make the same calls in the
 * parent with no sensor and compare the two result texts. The monitor mode is state shared through
 * MonitorModeManager, so it is set before a device is constructed.
 */
#include "range_finder/mUrgDevice.h"

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include "ChildProcess.h"
#include "EmulatorLink.h"
#include "LogRecords.h"
#include "OutputCapture.h"
#include "ScipEmulator.h"
#include "SimulatedTime.h"
#include "SpyConnection.h"
#include "TempDir.h"
#include "connection/Connection.h"
#include "monitor/MonitorModeManager.h"
#include "simulator/DeviceManager.h"

using tolm::long32;
using tolm::MonitorModeManager;
using tolm::mUrgDevice;
using tolm_test::EmulatorLink;
using tolm_test::LogRecord;
using tolm_test::readLogRecords;
using tolm_test::ScipEmulator;
using tolm_test::TempDir;

namespace
{
  const int ChildTimeoutMsec = 60000;

  void setMode(int mode)
  {
    MonitorModeManager::object()->setMode(mode);
  }

  std::vector<std::string> filesIn(const std::string& dir)
  {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives its entries in no particular order; sorting makes the result
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
  }

  void writeText(const std::string& path, const std::string& text)
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  // Distance 1000 + step on every step: each scan tells its steps apart.
  std::vector<std::uint32_t> rampScan(int first, int last)
  {
    // Both ends are included: steps 0 to 1080 give 1081 values from 1000 to 2080, whose sum
    // describe prints as 1664740.
    std::vector<std::uint32_t> values;
    for (int step = first; step <= last; ++step) {
      values.push_back(static_cast<std::uint32_t>(1000 + step));
    }
    return values;
  }

  std::string describe(const std::vector<long32>& scan)
  {
    std::ostringstream out;
    // Summed in a wider type, because adding up many large long32 values could overflow long32
    // itself.
    long long sum = 0;
    for (long32 v : scan) {
      sum += v;
    }
    out << scan.size() << " entries, sum " << sum;
    // back() on an empty vector is undefined, so a scan without entries prints only its size and
    // sum.
    if (!scan.empty()) {
      out << ", last " << scan.back();
    }
    return out.str();
  }

  // One session of range finder calls, the same in Recording and Playback; results as text.
  std::string sensorSession(mUrgDevice& urg, const char* path, const std::function<void()>& unplug)
  {
    std::ostringstream out;
    std::vector<long32> scan;
    long32 stamp = 0;
    out << "connect " << urg.connect(path, 115200) << "\n";
    out << "limits " << urg.minDistance() << " " << urg.maxDistance() << "\n";
    out << "timestamp " << urg.timestamp() << "\n";
    urg.requestData();
    // C++17 evaluates the operands of << from left to right, so receiveData has filled scan and
    // stamp before describe and the last operand read them.
    out << "receive " << urg.receiveData(scan, &stamp) << " " << describe(scan) << " at " << stamp << "\n";
    urg.requestData();
    out << "receive " << urg.receiveData(scan) << " " << describe(scan) << "\n";
    out << "connected " << urg.isConnected() << "\n";
    // Recording may cut the link here, while playback passes an empty function. The calls after it
    // must then fail from the logs alone.
    unplug();
    urg.requestData();
    // Only the result is printed, so the text does not depend on what a failed receive leaves in
    // scan.
    out << "receive " << urg.receiveData(scan) << "\n";
    out << "connected " << urg.isConnected() << "\n";
    return out.str();
  }

  // Records sensorSession in a child process: results to "recorded.txt", the commands that the
  // sensor received to "received.txt".
  int recordSensorSession(bool unplug_midway)
  {
    // The child returns 0 only after both files are written, and callers assert on that before
    // reading them. The file names are relative, so they land in the child's working directory.
    return tolm_test::runInChild(
        [unplug_midway] {
          setMode(tolm::Recording);
          ScipEmulator sensor;
          sensor.setScan(rampScan);
          EmulatorLink link(sensor, EmulatorLink::Pty);
          if (!link.ok()) {
            return 2;
          }
          std::string results;
          {
            mUrgDevice urg;
            // The link and the sensor are declared outside this block and so outlive the device
            // that talks to them.
            results = sensorSession(urg, link.path().c_str(), [&] {
              if (unplug_midway) {
                link.vanish();
              }
            });
          }
          std::string commands;
          // Each command gets its newline back, which makes the text comparable with the raw bytes
          // that SpyConnection collects in playback.
          for (const std::string& c : sensor.commands()) {
            commands += c + "\n";
          }
          writeText("recorded.txt", results);
          writeText("received.txt", commands);
          return 0;
        },
        ChildTimeoutMsec);
  }
}

class mUrgDeviceDirectTest : public ::testing::TestWithParam<int>
{
};

TEST_P(mUrgDeviceDirectTest, BehavesAsTheDriverOverTheSerialPortAndWritesNoFile)
{
  TempDir dir;
  setMode(GetParam());
  ScipEmulator sensor;
  sensor.setScan(rampScan);
  EmulatorLink link(sensor, EmulatorLink::Pty);
  ASSERT_TRUE(link.ok());
  {
    mUrgDevice urg;
    ASSERT_TRUE(urg.connect(link.path().c_str(), 115200)) << urg.what();
    EXPECT_TRUE(urg.isConnected());
    EXPECT_EQ(urg.minDistance(), 23);
    EXPECT_EQ(urg.maxDistance(), 60000);
    EXPECT_EQ(urg.scanMsec(), 25);
    EXPECT_EQ(urg.rad2index(0.0), 540);

    // With a range of 100 to 200 the scan still starts at step 0: 201 entries, those below step
    // 100 being 0, and entry 100 holding 1000 + 100. The command carries the same range as 0100
    // and 0200, followed by 01.
    urg.setCaptureRange(100, 200);
    urg.requestData();
    std::vector<long32> scan;
    ASSERT_TRUE(urg.receiveData(scan)) << urg.what();
    ASSERT_EQ(scan.size(), 201u);
    EXPECT_EQ(scan[99], 0);
    EXPECT_EQ(scan[100], 1100);
    EXPECT_EQ(scan[200], 1200);
    EXPECT_EQ(sensor.commands().back(), "GD0100020001");
    EXPECT_GE(urg.timestamp(), 0);
  }
  // Checked after the device is destroyed, so a file created as late as its destructor would also
  // show up.
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, mUrgDeviceDirectTest,
                         ::testing::Values(static_cast<int>(tolm::None),
                                           static_cast<int>(tolm::Monitoring)));

// The port of the simulated device stands in for the bit rate: the sensor is found at the first
// rate tried, SS asks for 115200, and the port is kept as the socket's rate.
TEST(mUrgDeviceSimulationTest, ConnectsToThePortOfThePathAndKeepsItAsTheRate)
{
  TempDir dir;
  setMode(tolm::Simulation);
  tolm_test::SimulatedTime time;
  ScipEmulator sensor;
  EmulatorLink link(sensor, EmulatorLink::Tcp);
  ASSERT_TRUE(link.ok());
  // Ties the device path to the emulator's TCP port. Without this entry connect has no port to go
  // to, as the stray device below shows.
  tolm::DeviceManager().registerPort("/dev/ttyACM0", link.port());

  mUrgDevice urg;
  ASSERT_TRUE(urg.connect("/dev/ttyACM0", 115200)) << urg.what();
  const std::vector<std::string> commands = sensor.commands();
  // Fatal on purpose: the next lines index the first three commands.
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[0], "QT");
  EXPECT_EQ(commands[1], "SS115200");
  EXPECT_EQ(commands[2], "PP");
  ASSERT_NE(urg.connection(), nullptr);
  EXPECT_EQ(urg.connection()->baudrate(), link.port());

  // No capture range was set, so the whole scan of steps 0 to 1080 is expected, 1081 entries.
  urg.requestData();
  std::vector<long32> scan;
  EXPECT_TRUE(urg.receiveData(scan)) << urg.what();
  EXPECT_EQ(scan.size(), 1081u);

  // This path was never registered. connect must fail and what() must not keep the text of a
  // successful connection.
  mUrgDevice stray;
  EXPECT_FALSE(stray.connect("/dev/ttyACM9", 115200));
  EXPECT_STRNE(stray.what(), "connected.");
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST(mUrgDeviceRecordingTest, LogsOnlyItsOwnThreeResultsAndTheTrafficGoesToTheConnectionLog)
{
  TempDir dir;
  setMode(tolm::Recording);
  ScipEmulator sensor;
  EmulatorLink link(sensor, EmulatorLink::Pty);
  ASSERT_TRUE(link.ok());
  {
    mUrgDevice urg;
    ASSERT_TRUE(urg.connect(link.path().c_str(), 115200));
    urg.requestData();
    std::vector<long32> scan;
    EXPECT_TRUE(urg.receiveData(scan));
    EXPECT_TRUE(urg.isConnected());
    urg.timestamp();
  }
  const std::vector<LogRecord> own = readLogRecords("mUrgDevice_0.log");
  // Four calls above return a result, yet the log holds three records, the timestamp last. The
  // size check is fatal because the records are indexed next; atol gives 0 for text that is no
  // number, so the check for a positive value rejects that as well.
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0].value, "1");
  EXPECT_EQ(own[1].value, "1");
  // The sensor's clock estimate as decimal text, no comment on any record.
  EXPECT_GT(std::atol(own[2].value.c_str()), 0) << own[2].value;
  for (const LogRecord& r : own) {
    EXPECT_EQ(r.comment, "");
  }
  std::string commands;
  for (const std::string& c : sensor.commands()) {
    commands += c + "\n";
  }
  // The connection log's S blocks, joined, must equal what the sensor received, command by command
  // with newlines.
  EXPECT_EQ(tolm_test::joinedBlocks(readLogRecords("mConnection_0.log"), "S"), commands);
}

TEST(mUrgDevicePlaybackTest, ReplaysARecordedSessionWithTheSameResultsAndCommands)
{
  TempDir dir;
  ASSERT_EQ(recordSensorSession(false), 0);
  const std::string recorded = tolm_test::fileText("recorded.txt");
  // Without these two checks a recording that failed throughout could match a playback that failed
  // in the same way, and the test would pass.
  ASSERT_NE(recorded.find("connect 1\nlimits 23 60000\n"), std::string::npos) << recorded;
  ASSERT_NE(recorded.find("receive 1 1081 entries"), std::string::npos) << recorded;

  setMode(tolm::Playback);
  tolm_test::SimulatedTime time(true);
  std::string replayed;
  std::string sent;
  {
    mUrgDevice urg;
    // The spy wraps the device's own connection, so replayed traffic still comes from there while
    // the sent bytes are collected.
    tolm_test::SpyConnection spy(urg.connection());
    urg.setConnection(&spy);
    // The path differs from the recorded one, but sensorSession never prints it, so the two texts
    // stay comparable.
    replayed = sensorSession(urg, "/dev/never-opened", [] {});
    sent = spy.allSent();
  }
  EXPECT_EQ(replayed, recorded);
  EXPECT_EQ(sent, tolm_test::fileText("received.txt"));
}

TEST(mUrgDevicePlaybackTest, ASensorVanishingMidRunIsRecordedAndReplayedAsFailure)
{
  TempDir dir;
  ASSERT_EQ(recordSensorSession(true), 0);
  const std::string recorded = tolm_test::fileText("recorded.txt");
  const std::string tail = "receive 0\nconnected 1\n";
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(recorded.size(), tail.size());
  // The port stays open on our side after the sensor has gone: reads fail, the link is "open".
  EXPECT_EQ(recorded.substr(recorded.size() - tail.size()), tail) << recorded;

  setMode(tolm::Playback);
  tolm_test::SimulatedTime time(true);
  mUrgDevice urg;
  // Nothing is unplugged here, so the failed receive at the end has to come out of the logs.
  EXPECT_EQ(sensorSession(urg, "/dev/never-opened", [] {}), recorded);
}

TEST(mUrgDevicePlaybackTest, TruncatedLogsEndInFailureResultsWithoutWaiting)
{
  TempDir dir;
  ASSERT_EQ(recordSensorSession(false), 0);
  // The device's own log becomes empty and the connection log keeps its first third, so playback
  // runs out of records during the session.
  std::filesystem::resize_file("mUrgDevice_0.log", 0);
  const auto traffic = std::filesystem::file_size("mConnection_0.log");
  std::filesystem::resize_file("mConnection_0.log", traffic / 3);

  setMode(tolm::Playback);
  tolm_test::SimulatedTime time(true);
  mUrgDevice urg;
  // steady_clock measures real time, so the ten-second bound at the end catches a replay that sits
  // out its timeouts.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(urg.connect("/dev/never-opened", 115200));
  EXPECT_FALSE(urg.isConnected());
  urg.requestData();
  std::vector<long32> scan;
  EXPECT_FALSE(urg.receiveData(scan));
  // Not connected: the inner driver's own -1, since this log has nothing to replay.
  EXPECT_EQ(urg.timestamp(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
