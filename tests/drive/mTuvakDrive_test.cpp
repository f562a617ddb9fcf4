#include "drive/mTuvakDrive.h"

#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include "ChildProcess.h"
#include "DriveEmulator.h"
#include "EmulatorLink.h"
#include "LogRecords.h"
#include "OutputCapture.h"
#include "ScipEmulator.h"
#include "SimulatedTime.h"
#include "SpyConnection.h"
#include "TempDir.h"
#include "monitor/MonitorModeManager.h"
#include "range_finder/mUrgDevice.h"
#include "simulator/DeviceManager.h"
#include "system/system_delay.h"

using tolm::LPosition;
using tolm::MonitorModeManager;
using tolm::mTuvakDrive;
using tolm::rad;
using tolm_test::DriveEmulator;
using tolm_test::EmulatorLink;
using tolm_test::LineCommand;
using tolm_test::LogRecord;
using tolm_test::readLogRecords;
using tolm_test::TempDir;

namespace
{
  const double Pi = 3.141592653589793;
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
    std::sort(names.begin(), names.end());
    return names;
  }

  void writeText(const std::string& path, const std::string& text)
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  std::string describe(const LPosition& p)
  {
    std::ostringstream out;
    out << p.x << " " << p.y << " " << p.angle.toDeg();
    return out.str();
  }

  // One session of drive calls, the same in Recording and in Playback; the results as text.
  // unplug is called between the two halves (a no-op in Playback). The link queries sit where
  // the device is there in both modes; in Playback they must leave every record in place.
  std::string driveSession(mTuvakDrive& drive, const char* path, const std::function<void()>& unplug)
  {
    std::ostringstream out;
    out << "connect " << drive.connect(path, 115200) << "\n";
    out << "alive " << drive.linkAlive() << "\n";
    out << "connected " << drive.isConnected() << "\n";
    out << "position " << describe(drive.position()) << "\n";
    drive.followLine(LPosition(1000, -500, rad(Pi / 2)));
    out << "stable " << drive.isStable() << "\n";
    drive.adjustPosition(LPosition(10, 20, rad(0)));
    out << "position " << describe(drive.position()) << "\n";
    out << "timestamp " << drive.timestamp() << "\n";
    out << "alive " << drive.linkAlive() << "\n";
    drive.stop();
    unplug();
    out << "position " << describe(drive.position()) << "\n";
    out << "what " << drive.what() << "\n";
    out << "connected " << drive.isConnected() << "\n";
    return out.str();
  }

  // Records driveSession against a controller on a pseudo-terminal in a child process: its
  // results go to "recorded.txt", the bytes the controller received to "received.bin".
  int recordDriveSession(bool unplug_midway)
  {
    return tolm_test::runInChild(
        [unplug_midway] {
          setMode(tolm::Recording);
          DriveEmulator controller;
          controller.setPose(1234, -56, 16384);
          EmulatorLink link(controller, EmulatorLink::Pty);
          if (!link.ok()) {
            return 2;
          }
          std::string results;
          {
            mTuvakDrive drive;
            results = driveSession(drive, link.path().c_str(), [&] {
              if (unplug_midway) {
                link.vanish();
              }
            });
          }
          writeText("recorded.txt", results);
          writeText("received.bin", controller.allBytes());
          return 0;
        },
        ChildTimeoutMsec);
  }
}

// In None and Monitoring the wrapper is the driver over a serial port, and writes no file.
class mTuvakDriveDirectTest : public ::testing::TestWithParam<int>
{
};

TEST_P(mTuvakDriveDirectTest, BehavesAsTheDriverOverTheSerialPortAndWritesNoFile)
{
  TempDir dir;
  setMode(GetParam());
  DriveEmulator controller;
  controller.setPose(1234, -56, 16384);
  EmulatorLink link(controller, EmulatorLink::Pty);
  ASSERT_TRUE(link.ok());
  {
    mTuvakDrive drive;
    EXPECT_FALSE(drive.linkAlive());
    ASSERT_TRUE(drive.connect(link.path().c_str(), 115200)) << drive.what();
    EXPECT_TRUE(drive.isConnected());
    EXPECT_TRUE(drive.linkAlive());

    const LPosition pose = drive.position();
    EXPECT_EQ(pose.x, 1234);
    EXPECT_EQ(pose.y, -56);
    EXPECT_NEAR(pose.angle.toRad(), Pi / 2, 1e-9);

    drive.followLine(1000, -500, rad(Pi / 2));
    const std::vector<LineCommand> lines = controller.lineCommands();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].x, 1000);
    EXPECT_EQ(lines[0].y, -500);
    EXPECT_EQ(lines[0].direction, 16384);

    EXPECT_TRUE(drive.isStable());
    EXPECT_EQ(drive.timestamp(), 0);
    EXPECT_FALSE(drive.setWheelVelocity(2, 100));
    EXPECT_STREQ(drive.spareTextQuery(), "Not implemented.");
    EXPECT_NE(drive.connection(), nullptr);

    // The correction is the inner driver's: later poses read the delta more.
    drive.adjustPosition(LPosition(10, 20, rad(0)));
    const LPosition corrected = drive.position();
    EXPECT_EQ(corrected.x, 1000 + 10);
    EXPECT_EQ(corrected.y, -500 + 20);
    drive.disconnect();
    EXPECT_FALSE(drive.linkAlive());
  }
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, mTuvakDriveDirectTest,
                         ::testing::Values(static_cast<int>(tolm::None),
                                           static_cast<int>(tolm::Monitoring)));

TEST(mTuvakDriveSimulationTest, ConnectsToTheSimulatedDeviceOfThePath)
{
  TempDir dir;
  setMode(tolm::Simulation);
  DriveEmulator controller;
  EmulatorLink link(controller, EmulatorLink::Tcp);
  ASSERT_TRUE(link.ok());
  tolm::DeviceManager().registerPort("/dev/ttyUSB0", link.port());

  mTuvakDrive drive;
  ASSERT_TRUE(drive.connect("/dev/ttyUSB0", 115200)) << drive.what();
  EXPECT_TRUE(drive.linkAlive());
  // The version query, then the stop that every connect sends.
  const std::vector<tolm_test::DrivePacket> packets = controller.packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].kind, 'R');
  EXPECT_EQ(controller.stops(), 1);
  controller.setPose(-7, 8, 0);
  EXPECT_EQ(drive.position().x, -7);

  // A path without a simulated device has port 0: the connect fails with the socket's text.
  mTuvakDrive stray;
  EXPECT_FALSE(stray.connect("/dev/ttyUSB9", 115200));
  EXPECT_STRNE(stray.what(), "no error.");
  EXPECT_FALSE(stray.isConnected());
  EXPECT_FALSE(stray.linkAlive());
  EXPECT_TRUE(filesIn(dir.path()).empty());
}

TEST(mTuvakDriveRecordingTest, LogsOnlyItsOwnThreeResultsAndTheTrafficGoesToTheConnectionLog)
{
  TempDir dir;
  setMode(tolm::Recording);
  DriveEmulator controller;
  EmulatorLink link(controller, EmulatorLink::Pty);
  ASSERT_TRUE(link.ok());
  {
    mTuvakDrive drive;
    ASSERT_TRUE(drive.connect(link.path().c_str(), 115200));
    drive.position();
    drive.followLine(LPosition(100, 0, rad(0)));
    drive.isStable();
    EXPECT_TRUE(drive.isConnected());
    EXPECT_EQ(drive.timestamp(), 0);
    drive.stop();
  }
  const std::vector<LogRecord> own = readLogRecords("mTuvakDrive_0.log");
  ASSERT_EQ(own.size(), 3u);
  // connect (bool), is-connected (bool), timestamp (the number's text), none with a comment.
  const char* values[] = {"1", "1", "0"};
  for (size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(own[i].value, values[i]) << i;
    EXPECT_EQ(own[i].size, 1) << i;
    EXPECT_EQ(own[i].comment, "") << i;
  }
  // Every byte that reached the controller is in the connection's log, in order.
  EXPECT_EQ(tolm_test::joinedBlocks(readLogRecords("mConnection_0.log"), "S"), controller.allBytes());
}

// The link query asks the serial port beneath the recording connection: it writes nothing, and
// it sees the port the driver dropped when the controller went away.
TEST(mTuvakDriveRecordingTest, TheLinkQueryWritesNoRecordAndSeesAVanishedController)
{
  TempDir dir;
  setMode(tolm::Recording);
  DriveEmulator controller;
  EmulatorLink link(controller, EmulatorLink::Pty);
  ASSERT_TRUE(link.ok());
  mTuvakDrive drive;
  ASSERT_TRUE(drive.connect(link.path().c_str(), 115200));
  const auto own = std::filesystem::file_size("mTuvakDrive_0.log");
  const auto traffic = std::filesystem::file_size("mConnection_0.log");
  EXPECT_TRUE(drive.linkAlive());
  EXPECT_TRUE(drive.linkAlive());
  EXPECT_EQ(std::filesystem::file_size("mTuvakDrive_0.log"), own);
  EXPECT_EQ(std::filesystem::file_size("mConnection_0.log"), traffic);

  link.vanish();
  drive.position();
  const auto after_failure = std::filesystem::file_size("mConnection_0.log");
  EXPECT_FALSE(drive.linkAlive());
  EXPECT_EQ(std::filesystem::file_size("mConnection_0.log"), after_failure);
  EXPECT_EQ(readLogRecords("mTuvakDrive_0.log").size(), 1u);
}

TEST(mTuvakDriveRecordingTest, LogFilesAreNamedInTheOrderOfCreation)
{
  TempDir dir;
  setMode(tolm::Recording);
  DriveEmulator controller;
  tolm_test::ScipEmulator sensor;
  EmulatorLink drive_link(controller, EmulatorLink::Pty);
  EmulatorLink sensor_link(sensor, EmulatorLink::Pty);
  ASSERT_TRUE(drive_link.ok() && sensor_link.ok());
  {
    mTuvakDrive drive;
    tolm::mUrgDevice urg;
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"mConnection_0.log", "mConnection_1.log",
                                                             "mTuvakDrive_0.log", "mUrgDevice_0.log"}));
    ASSERT_TRUE(drive.connect(drive_link.path().c_str(), 115200));
    ASSERT_TRUE(urg.connect(sensor_link.path().c_str(), 115200)) << urg.what();
    tolm::ticks();
  }
  // The first connection is the drive's, the second the range finder's.
  EXPECT_EQ(tolm_test::joinedBlocks(readLogRecords("mConnection_0.log"), "S").compare(0, 3, "run"), 0);
  EXPECT_EQ(tolm_test::joinedBlocks(readLogRecords("mConnection_1.log"), "S").compare(0, 3, "QT\n"), 0);
  EXPECT_TRUE(std::filesystem::exists("mTicks_0.log"));
}

// Recording in a child process, then Playback here: the same calls get the same results and
// the driver sends the same bytes, though nothing is opened.
TEST(mTuvakDrivePlaybackTest, ReplaysARecordedSessionWithTheSameResultsAndBytes)
{
  TempDir dir;
  ASSERT_EQ(recordDriveSession(false), 0);
  const std::string recorded = tolm_test::fileText("recorded.txt");
  ASSERT_NE(recorded.find("connect 1\n"), std::string::npos) << recorded;
  ASSERT_NE(recorded.find("position 1234 -56 90\n"), std::string::npos) << recorded;

  setMode(tolm::Playback);
  tolm_test::SimulatedTime time(true);
  std::string replayed;
  std::string sent;
  {
    mTuvakDrive drive;
    tolm_test::SpyConnection spy(drive.connection());
    drive.setConnection(&spy);
    replayed = driveSession(drive, "/dev/never-opened", [] {});
    sent = spy.allSent();
    // Every record of the link has been replayed.
    EXPECT_FALSE(drive.linkAlive());
  }
  EXPECT_EQ(replayed, recorded);
  EXPECT_EQ(sent, tolm_test::fileText("received.bin"));
}

// A controller that vanishes mid-session: the Recording gets the driver's failure results
// (the pose (0, 0, 0), "no response from controller.", not connected), and so does its replay.
TEST(mTuvakDrivePlaybackTest, ASerialDeviceVanishingMidRunIsRecordedAndReplayedAsFailure)
{
  TempDir dir;
  ASSERT_EQ(recordDriveSession(true), 0);
  const std::string recorded = tolm_test::fileText("recorded.txt");
  const std::string tail = "position 0 0 0\nwhat no response from controller.\nconnected 0\n";
  ASSERT_GE(recorded.size(), tail.size());
  EXPECT_EQ(recorded.substr(recorded.size() - tail.size()), tail) << recorded;

  setMode(tolm::Playback);
  tolm_test::SimulatedTime time(true);
  mTuvakDrive drive;
  EXPECT_EQ(driveSession(drive, "/dev/never-opened", [] {}), recorded);
}

TEST(mTuvakDrivePlaybackTest, AnExhaustedOwnLogFailsTheConnectAndReadsNotConnected)
{
  TempDir dir;
  ASSERT_EQ(recordDriveSession(false), 0);
  // The wrapper's own log is gone; the connection's log is whole.
  std::filesystem::resize_file("mTuvakDrive_0.log", 0);

  setMode(tolm::Playback);
  tolm_test::SimulatedTime time(true);
  mTuvakDrive drive;
  tolm_test::SpyConnection spy(drive.connection());
  drive.setConnection(&spy);

  // The inner connect replays its exchanges; with no result of its own left the wrapper
  // disconnects the inner driver and fails.
  EXPECT_FALSE(drive.connect("/dev/never-opened", 115200));
  EXPECT_EQ(spy.calls, (std::vector<std::string>{"disconnect", "connect", "disconnect"}));
  // The link replays "connected", but the wrapper's value comes from its own log alone.
  EXPECT_FALSE(drive.isConnected());
  // A timestamp that cannot be replayed is the inner driver's own value.
  EXPECT_EQ(drive.timestamp(), 0);
}

TEST(mTuvakDrivePlaybackTest, TruncatedLogsEndInFailureResultsWithoutWaiting)
{
  TempDir dir;
  ASSERT_EQ(recordDriveSession(false), 0);
  // Both logs end early: the connection's in the middle of a record.
  const auto own = std::filesystem::file_size("mTuvakDrive_0.log");
  std::filesystem::resize_file("mTuvakDrive_0.log", own / 2);
  const auto traffic = std::filesystem::file_size("mConnection_0.log");
  std::filesystem::resize_file("mConnection_0.log", traffic / 2 + 3);

  setMode(tolm::Playback);
  tolm_test::SimulatedTime time(true);
  mTuvakDrive drive;
  const auto start = std::chrono::steady_clock::now();
  const std::string replayed = driveSession(drive, "/dev/never-opened", [] {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Once the logs are out every result is the failure value.
  const std::string tail = "position 0 0 0\nwhat no response from controller.\nconnected 0\n";
  ASSERT_GE(replayed.size(), tail.size());
  EXPECT_EQ(replayed.substr(replayed.size() - tail.size()), tail) << replayed;
  EXPECT_FALSE(drive.isConnected());
  EXPECT_FALSE(drive.linkAlive());
}
