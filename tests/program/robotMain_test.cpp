#include "program/robotMain.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#include "ChildProcess.h"
#include "DriveEmulator.h"
#include "EmulatorLink.h"
#include "LogRecords.h"
#include "OutputCapture.h"
#include "ScipEmulator.h"
#include "SimulatedTime.h"
#include "TempDir.h"
#include "drive/Running.h"
#include "monitor/MonitorModeManager.h"
#include "range_finder/RangeFinder.h"
#include "simulator/DeviceManager.h"
#include "simulator/MarkerDrawer.h"
#include "simulator/ModelRegistry.h"

using tolm::Angle;
using tolm::LPoint;
using tolm::LPosition;
using tolm::long32;
using tolm::Pole;
using tolm::rad;
using tolm_test::DriveEmulator;
using tolm_test::EmulatedPole;
using tolm_test::EmulatorLink;
using tolm_test::LineCommand;
using tolm_test::OutputCapture;
using tolm_test::ScipEmulator;
using tolm_test::TempDir;

namespace
{
  const double Pi = 3.141592653589793;
  const int ChildTimeoutMsec = 90000;
  const int ReplayTimeoutMsec = 30000;

  void setMode(int mode)
  {
    tolm::MonitorModeManager::object()->setMode(mode);
  }

  void writeText(const std::string& path, const std::string& text)
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  // A drive that only notes the pose corrections it is given.
  class CorrectionRecorder : public tolm::Running
  {
  public:
    std::vector<LPosition> adjustments;

    void adjustPosition(const LPosition& delta) override { adjustments.push_back(delta); }

    const char* what() override { return "no error."; }
    bool connect(const char*, long32) override { return true; }
    void disconnect() override {}
    bool isConnected() override { return true; }
    void setConnection(tolm::Connection*) override {}
    tolm::Connection* connection() override { return nullptr; }
    void followLine(const LPosition&, const tolm::Coordinate*) override {}
    void followLine(long32, long32, const Angle&, const tolm::Coordinate*) override {}
    void stopLine(const LPosition&, const tolm::Coordinate*) override {}
    void stopLine(long32, long32, const Angle&, const tolm::Coordinate*) override {}
    void followCircle(const LPoint&, long32, const tolm::Coordinate*) override {}
    void spareCommand1() override {}
    void spin(const Angle&) override {}
    void turnTo(const Angle&, const tolm::Coordinate*) override {}
    void stop() override {}
    void spareCommand2() override {}
    LPosition position(const tolm::Coordinate*) override { return LPosition(); }
    int spareQuery1() override { return 0; }
    int spareQuery2() override { return 0; }
    Angle spareAngleQuery() override { return Angle(); }
    void setPosition(const LPosition&, const tolm::Coordinate*) override {}
    void setStraightVelocity(int) override {}
    void spareSetting1() override {}
    void spareSetting2() override {}
    void spareSetting3() override {}
    bool isStable() override { return true; }
  };

  std::vector<tolm::ModelEntry*> entriesOf(int shape)
  {
    std::vector<tolm::ModelEntry*> found;
    for (tolm::ModelEntry* entry : tolm::ModelRegistry().entries()) {
      if (entry->shape == shape) {
        found.push_back(entry);
      }
    }
    return found;
  }

  // The poles the emulated sensor sees, and the known poles of "poles.txt" 100 mm further in x:
  // every correction moves the estimate toward +x. Both are in sight at the end of the first
  // side of each lap and on the last; the sensor sees 270 degrees.
  const std::vector<EmulatedPole> SeenPoles = {{4000, 2500, 100}, {4000, 4000, 100}};
  const char* const KnownPoles = "4100 2500\n4100 4000\n";
  const char* const Route = "0 0\n3000 0\n3000 3000\n";

  // The sensor sits at the controller's own pose, facing its heading.
  void renderFromPose(ScipEmulator& sensor, DriveEmulator& controller)
  {
    sensor.setScan([&controller](int first, int last) {
      std::int32_t x = 0;
      std::int32_t y = 0;
      std::uint16_t heading = 0;
      controller.pose(x, y, heading);
      return tolm_test::renderPoles(SeenPoles, x, y, heading * 2.0 * Pi / 65536.0, first, last);
    });
  }

  // Both stand-ins reachable under the robot program's device paths in Simulation, with
  // simulated time running.
  class SimulatedRobot : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      setMode(tolm::Simulation);
      drive_link.reset(new EmulatorLink(controller, EmulatorLink::Tcp));
      sensor_link.reset(new EmulatorLink(sensor, EmulatorLink::Tcp));
      ASSERT_TRUE(drive_link->ok() && sensor_link->ok());
      tolm::DeviceManager().registerPort("/dev/ttyUSB0", drive_link->port());
      tolm::DeviceManager().registerPort("/dev/ttyACM0", sensor_link->port());
      time.reset(new tolm_test::SimulatedTime);
    }

    void TearDown() override
    {
      time.reset();
      drive_link.reset();
      sensor_link.reset();
    }

    int run(std::string* standard_error = nullptr)
    {
      OutputCapture err(2, dir.file("stderr.txt"));
      const int result = tolm::robotMain(0, nullptr);
      if (standard_error) {
        *standard_error = err.text();
      }
      return result;
    }

    TempDir dir;
    DriveEmulator controller;
    ScipEmulator sensor;
    std::unique_ptr<EmulatorLink> drive_link;
    std::unique_ptr<EmulatorLink> sensor_link;
    std::unique_ptr<tolm_test::SimulatedTime> time;
  };

  // Runs the program in Recording against stand-ins on pseudo-terminals, in a child process:
  // its standard error goes to "recorded_stderr.txt", what the devices received to
  // "drive_received.bin" and "sensor_received.txt", the number of line commands to
  // "line_commands.txt". A drive that is never steady is never corrected.
  int recordRobotRun(int unplug_drive_after_packets = -1, bool steady = true)
  {
    return tolm_test::runInChild(
        [unplug_drive_after_packets, steady] {
          setMode(tolm::Recording);
          DriveEmulator controller;
          ScipEmulator sensor;
          renderFromPose(sensor, controller);
          controller.vanishAfterPackets(unplug_drive_after_packets);
          controller.setStable(steady);
          EmulatorLink drive_link(controller, EmulatorLink::Pty);
          EmulatorLink sensor_link(sensor, EmulatorLink::Pty);
          if (!drive_link.ok() || !sensor_link.ok()) {
            return 20;
          }
          int result;
          {
            OutputCapture err(2, "recorded_stderr.txt");
            result = tolm::runRobotProgram(drive_link.path().c_str(), sensor_link.path().c_str());
          }
          std::string commands;
          for (const std::string& c : sensor.commands()) {
            commands += c + "\n";
          }
          writeText("drive_received.bin", controller.allBytes());
          writeText("line_commands.txt", std::to_string(controller.lineCommands().size()));
          writeText("sensor_received.txt", commands);
          return result;
        },
        ChildTimeoutMsec);
  }

  int replayRobotRun(std::string& standard_error)
  {
    setMode(tolm::Playback);
    tolm_test::SimulatedTime time(true);
    OutputCapture err(2, "replayed_stderr.txt");
    const int result = tolm::runRobotProgram("/dev/never-opened-0", "/dev/never-opened-1");
    standard_error = err.text();
    return result;
  }

  // A copy of the recording's files in `folder`, to be edited and replayed there.
  void copyRecording(const std::string& folder)
  {
    std::filesystem::create_directory(folder);
    for (const char* file : {"run_path.txt", "poles.txt", "mTuvakDrive_0.log", "mConnection_0.log",
                             "mUrgDevice_0.log", "mConnection_1.log"}) {
      std::filesystem::copy_file(file, folder + "/" + file);
    }
  }

  // Replays the files in `folder` in a child process of its own, bounded: the result, or -1
  // when it did not end in time. Its standard error is left in "replayed_stderr.txt" there.
  int replayInChild(const std::string& folder, double& seconds)
  {
    const auto start = std::chrono::steady_clock::now();
    const int result = tolm_test::runInChild(
        [&folder] {
          std::filesystem::current_path(folder);
          std::string ignored;
          return replayRobotRun(ignored);
        },
        ReplayTimeoutMsec);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
  }

  // Cycles are counted by the blocks that each cycle sends once: the drive's steadiness query
  // (the only 14-byte packet) and the range finder's scan request.
  bool isSteadinessQuery(const tolm_test::LogRecord& r)
  {
    return r.comment == "S" && r.size == 14;
  }

  bool isScanRequest(const tolm_test::LogRecord& r)
  {
    return r.comment == "S" && r.value.compare(0, 2, "GD") == 0;
  }

  // The cycles whose block lies wholly before offset.
  int cyclesBefore(const std::vector<tolm_test::LogRecord>& records, size_t offset,
                   bool (*counts)(const tolm_test::LogRecord&))
  {
    int n = 0;
    for (const tolm_test::LogRecord& r : records) {
      if (r.end <= offset && counts(r)) {
        ++n;
      }
    }
    return n;
  }

  // The first cycle with a correction: its line command (51 bytes) is the next block sent after
  // the cycle's steadiness query. -1 when there is none.
  int firstCorrectionCycle(const std::vector<tolm_test::LogRecord>& log)
  {
    int cycles = 0;
    bool after_query = false;
    for (const tolm_test::LogRecord& r : log) {
      if (r.comment != "S") {
        continue;
      }
      if (after_query && r.size == 51) {
        return cycles;
      }
      after_query = isSteadinessQuery(r);
      cycles += after_query ? 1 : 0;
    }
    return -1;
  }

  // The first pose reply (24 bytes) that the follower answers with the line command of its next
  // target: the read that found a target passed. Its index, 0 when there is none.
  size_t firstPassingReply(const std::vector<tolm_test::LogRecord>& log)
  {
    size_t reply = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].comment == "R") {
        reply = (log[i].size == 24) ? i : 0;
      } else if (log[i].comment == "S") {
        if (reply != 0 && log[i].size == 51) {
          return reply;
        }
        reply = 0;
      }
    }
    return 0;
  }

  long count(const std::string& text, char c)
  {
    return static_cast<long>(std::count(text.begin(), text.end(), c));
  }

  // The "." marks of the cycles, not those of the log names in mismatch messages.
  long cyclesShown(std::string text)
  {
    const std::string message = "mismatch log: ";
    for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at)) {
      text.erase(at, text.find('\n', at) + 1 - at);
    }
    return count(text, '.');
  }

  // The poses "(x, y, a)" and targets "[x, y, a]" that a run printed, in order.
  std::string posesAndTargets(const std::string& text)
  {
    static const std::regex token(R"([([]-?[0-9]+, -?[0-9]+, -?[0-9]+[)\]])");
    std::string found;
    for (std::sregex_iterator it(text.begin(), text.end(), token), end; it != end; ++it) {
      found += it->str();
    }
    return found;
  }

  // The program asks its wrappers for nothing of their own but the connect: each wrapper's
  // log holds that one record, whatever the run did.
  void expectOnlyTheConnectRecord(const char* log)
  {
    const std::vector<tolm_test::LogRecord> records = tolm_test::readLogRecords(log);
    ASSERT_EQ(records.size(), 1u) << log;
    EXPECT_EQ(records[0].value, "1") << log;
    EXPECT_EQ(tolm_test::fileText(log), std::to_string(records[0].time) + ",1\n1\n") << log;
  }

  // Consecutive line commands that differ by a few millimetres are a target sent again after a
  // correction; the shift is the correction, negated (the driver sends targets the offset less).
  std::vector<std::pair<int, int>> resendShifts(const std::vector<LineCommand>& lines)
  {
    std::vector<std::pair<int, int>> shifts;
    for (size_t i = 1; i < lines.size(); ++i) {
      const int dx = lines[i].x - lines[i - 1].x;
      const int dy = lines[i].y - lines[i - 1].y;
      if ((dx != 0 || dy != 0) && std::abs(dx) < 50 && std::abs(dy) < 50) {
        shifts.emplace_back(dx, dy);
      }
    }
    return shifts;
  }
}

// The correction, checked against a drive that notes what it is told.
TEST(correctPoseTest, MovesTheEstimateATenthOfTheWayTowardThePoles)
{
  struct Case
  {
    const char* what;
    std::vector<Pole> known;
    std::vector<Pole> detected;
    std::map<int, int> matches;
    bool corrects;
    double heading;  // radians of the first adjustment
    long32 dx;
    long32 dy;
  };
  const Case cases[] = {
    {"pure offset", {{0, 0, 300}, {1000, 0, 300}}, {{-20, 10, 50}, {980, 10, 50}}, {{0, 0}, {1, 1}}, true,
     0.0, 2, -1},
    {"two of three known poles matched", {{5000, 5000, 300}, {0, 0, 300}, {1000, 0, 300}},
     {{980, 10, 50}, {-20, 10, 50}}, {{1, 1}, {2, 0}}, true, 0.0, 2, -1},
    {"heading error", {{0, 0, 300}, {1000, 0, 300}}, {{0, 0, 50}, {1000, 100, 50}}, {{0, 0}, {1, 1}}, true,
     -0.1 * std::atan2(100.0, 1000.0), 0, -5},
    {"truncated toward zero", {{0, 0, 300}, {1000, 0, 300}}, {{15, 0, 50}, {1010, 0, 50}}, {{0, 0}, {1, 1}},
     true, 0.0, -1, 0},
    {"one detected pole for both", {{0, 0, 300}, {1000, 0, 300}}, {{500, 0, 50}}, {{0, 0}, {1, 0}}, true,
     0.1 * Pi, 0, 0},
    {"one match", {{0, 0, 300}, {1000, 0, 300}}, {{-20, 10, 50}}, {{0, 0}}, false, 0, 0, 0},
    {"three matches", {{0, 0, 300}, {1000, 0, 300}, {2000, 0, 300}}, {{0, 0, 50}, {1000, 0, 50}, {2000, 0, 50}},
     {{0, 0}, {1, 1}, {2, 2}}, false, 0, 0, 0},
    {"index outside the lists", {{0, 0, 300}, {1000, 0, 300}}, {{0, 0, 50}}, {{0, 0}, {1, 7}}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CorrectionRecorder drive;
    EXPECT_EQ(tolm::correctPose(drive, c.known, c.detected, c.matches), c.corrects) << c.what;
    if (!c.corrects) {
      EXPECT_TRUE(drive.adjustments.empty()) << c.what;
      continue;
    }
    // Heading first, alone; then the position, alone.
    ASSERT_EQ(drive.adjustments.size(), 2u) << c.what;
    EXPECT_EQ(drive.adjustments[0].x, 0) << c.what;
    EXPECT_EQ(drive.adjustments[0].y, 0) << c.what;
    EXPECT_NEAR(drive.adjustments[0].angle.toRad(), c.heading, 1e-12) << c.what;
    EXPECT_EQ(drive.adjustments[1].x, c.dx) << c.what;
    EXPECT_EQ(drive.adjustments[1].y, c.dy) << c.what;
    EXPECT_EQ(drive.adjustments[1].angle.toRad(), 0.0) << c.what;
  }
}

TEST(drawHelpersTest, PolesLinesAndTheDirectionLandWhereTheySay)
{
  setMode(tolm::Simulation);
  tolm::MarkerDrawer drawer;
  drawer.lock();
  // Relative to the pose (1000, 0, 90 degrees): a pole at (1000, 500) lies 500 mm straight ahead.
  tolm::drawPoles(drawer, {Pole(1000, 500, 120)}, LPosition(1000, 0, rad(Pi / 2)), "poles");
  const std::vector<tolm::ModelEntry*> boxes = entriesOf(tolm::BoxShape);
  ASSERT_EQ(boxes.size(), 1u);
  const dReal* p = dBodyGetPosition(boxes[0]->body);
  EXPECT_NEAR(p[0], 0.5, 1e-9);
  EXPECT_NEAR(p[1], 0.0, 1e-9);
  EXPECT_FLOAT_EQ(boxes[0]->size[0], 0.12f);
  EXPECT_FLOAT_EQ(boxes[0]->color[2], 1.0f);

  tolm::drawLineRecords(drawer, {tolm::LineRecord(LPoint(100, 100), rad(0), 400)}, "lines");
  tolm::drawOriginDirection(drawer, rad(Pi / 2));
  drawer.unlock();
  const std::vector<tolm::ModelEntry*> cylinders = entriesOf(tolm::CylinderShape);
  ASSERT_EQ(cylinders.size(), 2u);
  int found = 0;
  for (tolm::ModelEntry* entry : cylinders) {
    const dReal* c = dBodyGetPosition(entry->body);
    if (std::fabs(c[0] - 0.3) < 1e-9 && std::fabs(c[1] - 0.1) < 1e-9) {
      ++found;  // the line record from (100, 100), 400 mm along x
      EXPECT_FLOAT_EQ(entry->size[1], 0.4f);
      EXPECT_FLOAT_EQ(entry->color[1], 1.0f);
    } else if (std::fabs(c[0]) < 1e-9 && std::fabs(c[1] - 0.5) < 1e-9) {
      ++found;  // 1000 mm from the origin along y
      EXPECT_FLOAT_EQ(entry->size[1], 1.0f);
      EXPECT_FLOAT_EQ(entry->size[0], 0.025f);
    }
  }
  EXPECT_EQ(found, 2);
}

TEST_F(SimulatedRobot, ADriveThatDoesNotConnectIsReportedAndEndsTheProgramWithOne)
{
  controller.setVersion(1, 0, 0);
  writeText("run_path.txt", Route);
  writeText("poles.txt", KnownPoles);
  OutputCapture out(1, dir.file("stdout.txt"));
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(out.text(), "mTuvakDrive::connect: please update controller version.\n");
  // The range finder is not tried, and nothing is drawn.
  EXPECT_TRUE(sensor.commands().empty());
  EXPECT_TRUE(tolm::ModelRegistry().isEmpty());
}

TEST_F(SimulatedRobot, AMissingRouteFileEndsTheProgramWithOneAndNoMarker)
{
  writeText("poles.txt", KnownPoles);
  std::string err;
  EXPECT_EQ(run(&err), 1);
  EXPECT_NE(err.find("run_path.txt"), std::string::npos) << err;
  EXPECT_TRUE(tolm::ModelRegistry().isEmpty());
  // The only stop is the one of the connect: the drive is not stopped on this way out.
  EXPECT_EQ(controller.stops(), 1);
  EXPECT_TRUE(controller.lineCommands().empty());
}

TEST_F(SimulatedRobot, AMissingPoleFileEndsTheProgramWithOne)
{
  writeText("run_path.txt", Route);
  std::string err;
  EXPECT_EQ(run(&err), 1);
  EXPECT_NE(err.find("poles.txt"), std::string::npos) << err;
  EXPECT_TRUE(tolm::ModelRegistry().isEmpty());
}

TEST_F(SimulatedRobot, ARouteOfOnePointStopsTheDriveAndEndsWithZero)
{
  writeText("run_path.txt", "500 500\n");
  writeText("poles.txt", KnownPoles);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(controller.lineCommands().empty());
  // The connect's stop and the end's.
  EXPECT_EQ(controller.stops(), 2);
  EXPECT_EQ(sensor.scans(), 0);
}

TEST_F(SimulatedRobot, RunsTheRouteThreeTimesAndDrawsItsMarkers)
{
  writeText("run_path.txt", Route);
  writeText("poles.txt", KnownPoles);
  std::string err;
  EXPECT_EQ(run(&err), 0);

  // Three points read three times: nine route points, one line command per point (the last
  // target is sent twice), no corrections without poles in sight, then the stop.
  const std::vector<LineCommand> lines = controller.lineCommands();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0].x, 2700);
  EXPECT_EQ(lines[0].y, 0);
  EXPECT_EQ(lines[8].x, lines[7].x);
  EXPECT_EQ(lines[8].y, lines[7].y);
  const std::vector<tolm_test::DrivePacket> packets = controller.packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(controller.stops(), 2);
  EXPECT_EQ(packets.back().items.size(), 3u);
  EXPECT_EQ(packets.back().value(DriveEmulator::StraightTarget), 0);

  // One scan and one progress mark per cycle.
  EXPECT_EQ(sensor.scans(), 9);
  EXPECT_EQ(std::count(err.begin(), err.end(), '.'), 9) << err;

  // The path of the first lap (two segments) and the robot's last pose stay drawn.
  SCOPED_TRACE(err);
  tolm::SimulationLockGuard guard;
  EXPECT_EQ(entriesOf(tolm::CylinderShape).size(), 2u);
  const std::vector<tolm::ModelEntry*> boxes = entriesOf(tolm::BoxShape);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_FLOAT_EQ(boxes[0]->size[0], 0.3f);
  EXPECT_FLOAT_EQ(boxes[0]->color[0], 1.0f);
}

TEST_F(SimulatedRobot, SteadyMotionAndTwoMatchedPolesCorrectThePoseAndResendTheTarget)
{
  renderFromPose(sensor, controller);
  writeText("run_path.txt", Route);
  writeText("poles.txt", KnownPoles);
  EXPECT_EQ(run(), 0);

  const std::vector<LineCommand> lines = controller.lineCommands();
  EXPECT_GT(lines.size(), 9u);
  const std::vector<std::pair<int, int>> shifts = resendShifts(lines);
  ASSERT_FALSE(shifts.empty());
  // The known poles lie 100 mm further in x than the seen ones (less the fit's own outward
  // error): a tenth of that moves the estimate toward +x, and the target goes out that much less.
  for (const auto& shift : shifts) {
    EXPECT_LE(shift.first, -1) << shift.first << ", " << shift.second;
    EXPECT_GE(shift.first, -15) << shift.first << ", " << shift.second;
    EXPECT_LE(std::abs(shift.second), 5) << shift.first << ", " << shift.second;
  }
  // The detected poles are drawn every cycle; the last cycle's stay.
  tolm::SimulationLockGuard guard;
  EXPECT_GE(entriesOf(tolm::BoxShape).size(), 1u);
}

TEST_F(SimulatedRobot, NoCorrectionWhileTheDriveIsNotSteady)
{
  controller.setStable(false);
  renderFromPose(sensor, controller);
  writeText("run_path.txt", Route);
  writeText("poles.txt", KnownPoles);
  EXPECT_EQ(run(), 0);
  const std::vector<LineCommand> lines = controller.lineCommands();
  EXPECT_EQ(lines.size(), 9u);
  EXPECT_TRUE(resendShifts(lines).empty());
  // The seen poles are still drawn, with the robot.
  tolm::SimulationLockGuard guard;
  EXPECT_GE(entriesOf(tolm::BoxShape).size(), 2u);
}

// Recording against devices on serial ports (in a child process), then Playback of its logs
// here: the same progress, poses and targets on standard error, and the same result.
TEST(robotMainPlaybackTest, ARecordedRunReplaysTheSameWayFromItsLogs)
{
  TempDir dir;
  writeText("run_path.txt", Route);
  writeText("poles.txt", KnownPoles);
  ASSERT_EQ(recordRobotRun(), 0);
  const std::string recorded = tolm_test::fileText("recorded_stderr.txt");
  ASSERT_EQ(std::count(recorded.begin(), recorded.end(), '.'), 9) << recorded;
  // Corrections were made (targets sent again), so the replay has them to follow too.
  EXPECT_GT(std::atoi(tolm_test::fileText("line_commands.txt").c_str()), 9);
  // The logs hold every byte that reached the devices.
  EXPECT_EQ(tolm_test::joinedBlocks(tolm_test::readLogRecords("mConnection_0.log"), "S"),
            tolm_test::fileText("drive_received.bin"));
  EXPECT_EQ(tolm_test::joinedBlocks(tolm_test::readLogRecords("mConnection_1.log"), "S"),
            tolm_test::fileText("sensor_received.txt"));
  expectOnlyTheConnectRecord("mTuvakDrive_0.log");
  expectOnlyTheConnectRecord("mUrgDevice_0.log");
  // After its connect the drive's link logs only the exchanges of the driver: each block
  // right after the is-connected check of its own send or receive, no check on its own.
  const std::vector<tolm_test::LogRecord> traffic = tolm_test::readLogRecords("mConnection_0.log");
  ASSERT_GT(traffic.size(), 1u);
  EXPECT_EQ(traffic[0].comment, "");
  ASSERT_EQ(traffic.size() % 2, 1u);
  for (size_t i = 1; i + 1 < traffic.size(); i += 2) {
    ASSERT_EQ(traffic[i].comment, "") << "record " << i;
    ASSERT_EQ(traffic[i].value, "1") << "record " << i;
    ASSERT_NE(traffic[i + 1].comment, "") << "record " << i + 1;
  }

  std::string replayed;
  EXPECT_EQ(replayRobotRun(replayed), 0);
  EXPECT_EQ(replayed, recorded);
}

// The drive's serial device vanishes mid-run: every later drive exchange fails, the route can
// never end, and the program leaves with 1 instead of cycling for ever.
TEST(robotMainRecordingTest, ADriveVanishingMidRunEndsTheProgramWithOne)
{
  TempDir dir;
  writeText("run_path.txt", Route);
  writeText("poles.txt", KnownPoles);
  const auto start = std::chrono::steady_clock::now();
  // Connect (2 packets) and a few cycles, then the plug is pulled.
  EXPECT_EQ(recordRobotRun(14), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  const std::string recorded = tolm_test::fileText("recorded_stderr.txt");
  EXPECT_GE(std::count(recorded.begin(), recorded.end(), '.'), 1) << recorded;
  // Finding the link gone wrote nothing.
  expectOnlyTheConnectRecord("mTuvakDrive_0.log");
  expectOnlyTheConnectRecord("mUrgDevice_0.log");

  // Its replay ends the same way, at the same cycle.
  std::string replayed;
  EXPECT_EQ(replayRobotRun(replayed), 1);
  EXPECT_EQ(replayed, recorded);
}

// One recording, replayed from edited copies of its files, each replay in a child process of
// its own and bounded. Nothing compares what the program sends with the logs: the replay hands
// out the recorded replies until a log runs out or a reply no longer fits what the program
// reads, and the program ends once the drive's log can give nothing more. Whatever the edit, the
// replay ends, with 0 only when the route was run to its end, and "mismatch log" names only a
// log that ran out or stopped fitting. Before, a drive replay out of step never ended.
TEST(robotMainPlaybackTest, AnEditedRecordingReplaysUntilItsLogsRunOutOrStopFitting)
{
  TempDir dir;
  writeText("run_path.txt", Route);
  writeText("poles.txt", KnownPoles);
  ASSERT_EQ(recordRobotRun(), 0);
  const std::string recorded = tolm_test::fileText("recorded_stderr.txt");
  const long recorded_cycles = count(recorded, '.');
  const long recorded_passes = count(recorded, '(');
  ASSERT_EQ(recorded_cycles, 9) << recorded;

  const std::string drive_text = tolm_test::fileText("mConnection_0.log");
  const std::string sensor_text = tolm_test::fileText("mConnection_1.log");
  const std::vector<tolm_test::LogRecord> drive_log = tolm_test::logRecords(drive_text);
  const std::vector<tolm_test::LogRecord> sensor_log = tolm_test::logRecords(sensor_text);
  ASSERT_GT(drive_log.size(), 20u);
  ASSERT_GT(sensor_log.size(), 1000u);

  // Corrections were made, so that editing the poles changes what the program sends.
  ASSERT_GT(firstCorrectionCycle(drive_log), 0);
  const size_t passing_reply = firstPassingReply(drive_log);
  ASSERT_GT(passing_reply, 0u);
  const tolm_test::LogRecord& middle_drive = drive_log[drive_log.size() / 2];
  const tolm_test::LogRecord& middle_sensor = sensor_log[sensor_log.size() / 2];
  // A packet from the middle on, to cut inside its bytes.
  auto middle_packet = drive_log.begin() + static_cast<long>(drive_log.size() / 2);
  while (middle_packet != drive_log.end() && middle_packet->size < 8) {
    ++middle_packet;
  }
  ASSERT_NE(middle_packet, drive_log.end());
  // The middle of the reply to the last cycle's scan request, the last thing the sensor's log
  // holds: the route is done with that cycle.
  auto last_request = std::find_if(sensor_log.rbegin(), sensor_log.rend(), isScanRequest);
  ASSERT_NE(last_request, sensor_log.rend());
  const size_t last_reply = (last_request->end + sensor_text.size()) / 2;
  // Every cycle replays at least two exchanges of the drive (its pose and its steadiness), each
  // moving the drive's log on by a line at least, and a used-up log ends the run: a bound on
  // the cycles of any replay of these logs.
  const long cycle_bound = count(drive_text, '\n') / 2 + 1;

  // An edit of the copy in `folder`; gives the cycle in which the edited log stops fitting,
  // or -1 when only the replay can tell.
  using Edit = std::function<int(const std::string& folder)>;
  auto cutSensorLog = [&](size_t at) -> Edit {
    return [&, at](const std::string& folder) {
      std::filesystem::resize_file(folder + "/mConnection_1.log", at);
      return cyclesBefore(sensor_log, at, isScanRequest);
    };
  };
  auto cutSensorLogAt = [&](double fraction) -> Edit {
    return cutSensorLog(static_cast<size_t>(static_cast<double>(sensor_text.size()) * fraction));
  };
  auto cutDriveLog = [&](size_t at) -> Edit {
    return [&, at](const std::string& folder) {
      std::filesystem::resize_file(folder + "/mConnection_0.log", at);
      return cyclesBefore(drive_log, at, isSteadinessQuery);
    };
  };
  // The byte at `at` of a log replaced by `byte`.
  auto changeByte = [&](const char* log, const std::string& text, size_t at, char byte,
                        int cycle) -> Edit {
    return [=](const std::string& folder) {
      std::string changed = text;
      changed[at] = byte;
      writeText(folder + "/" + log, changed);
      return cycle;
    };
  };
  // Every byte of every block sent replaced by another one; the headers stay.
  auto rewriteSent = [&](const char* log, const std::string& text,
                         const std::vector<tolm_test::LogRecord>& records) -> Edit {
    return [=, &records](const std::string& folder) {
      std::string changed = text;
      for (const tolm_test::LogRecord& r : records) {
        if (r.comment == "S") {
          for (long i = 0; i < r.size; ++i) {
            changed[r.value_at + static_cast<size_t>(i)] ^= 0x55;
          }
        }
      }
      writeText(folder + "/" + log, changed);
      return -1;
    };
  };
  auto writeFile = [](const char* name, const char* text) -> Edit {
    return [=](const std::string& folder) {
      writeText(folder + "/" + name, text);
      return -1;
    };
  };

  const char* const DriveLog = "mConnection_0.log";
  const char* const SensorLog = "mConnection_1.log";
  const int Either = -1;
  enum Ends { Anywhere, AtTheEdit, PastTheEdit };
  struct Row
  {
    const char* what;
    Edit edit;
    int result;              // 0 or 1, or Either when only the replay can tell
    const char* edited;      // the log that the edit cuts or breaks: the mismatch names it
    bool drive_may_not_fit;  // the program may ask the drive for other things than recorded
    Ends ends;               // AtTheEdit: in the edit's cycle or the next; PastTheEdit: later
    bool same_replay;        // the same standard error as the recording
  };
  const std::vector<Row> rows = {
    {"the logs as recorded", [](const std::string&) { return -1; },
     0, nullptr, false, Anywhere, true},
    {"every sent block of the drive's log rewritten", rewriteSent(DriveLog, drive_text, drive_log),
     0, nullptr, false, Anywhere, true},
    {"every sent block of the range finder's log rewritten", rewriteSent(SensorLog, sensor_text, sensor_log),
     0, nullptr, false, Anywhere, true},
    {"both poles moved by 200 mm", writeFile("poles.txt", "4300 2500\n4300 4000\n"),
     Either, nullptr, true, Anywhere, false},
    {"a pole file of one pole", writeFile("poles.txt", "4100 2500\n"),
     Either, nullptr, true, Anywhere, false},
    {"a changed route", writeFile("run_path.txt", "0 0\n3000 0\n3000 3600\n"),
     Either, nullptr, true, Anywhere, false},
    // Other targets, passed at the same pose readings.
    {"a changed route that is still run to its end", writeFile("run_path.txt", "0 0\n3000 0\n3000 2990\n"),
     0, nullptr, false, Anywhere, false},
    // Without scans there are no corrections, which the drive's log holds.
    {"the range finder's log cut at 10 %", cutSensorLogAt(0.10),
     Either, SensorLog, true, Anywhere, false},
    {"the range finder's log cut at 40 %", cutSensorLogAt(0.40),
     Either, SensorLog, true, Anywhere, false},
    {"the range finder's log cut at 73 %", cutSensorLogAt(0.73),
     Either, SensorLog, true, Anywhere, false},
    {"the range finder's log cut in its last reply", cutSensorLog(last_reply),
     0, SensorLog, false, Anywhere, false},
    {"the drive's log cut at a record boundary", cutDriveLog(middle_drive.start),
     1, DriveLog, false, AtTheEdit, false},
    {"the drive's log cut inside a record",
     cutDriveLog(middle_packet->value_at + static_cast<size_t>(middle_packet->size) / 2),
     1, DriveLog, false, AtTheEdit, false},
    // The width of the first value: the reply cannot be read, so the target is not passed.
    {"a changed byte in a reply of the drive",
     changeByte(DriveLog, drive_text, drive_log[passing_reply].value_at + 8, '\x7f', -1),
     Either, nullptr, true, Anywhere, false},
    // The line after a malformed header is read as a header: the replay goes on.
    {"a broken header in the drive's log",
     changeByte(DriveLog, drive_text, drive_text.find(',', middle_drive.start), ';',
                cyclesBefore(drive_log, middle_drive.start, isSteadinessQuery)),
     Either, DriveLog, true, PastTheEdit, false},
    {"a broken header in the range finder's log",
     changeByte(SensorLog, sensor_text, sensor_text.find(',', middle_sensor.start), ';',
                cyclesBefore(sensor_log, middle_sensor.start, isScanRequest)),
     Either, SensorLog, true, PastTheEdit, false},
  };

  int row_number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = dir.file("row" + std::to_string(row_number++));
    copyRecording(folder);
    const int misfit = row.edit(folder);

    double seconds = 0;
    const int result = replayInChild(folder, seconds);
    const std::string replayed = tolm_test::fileText(folder + "/replayed_stderr.txt");
    const long cycles = cyclesShown(replayed);
    ASSERT_NE(result, -1) << "no end within " << ReplayTimeoutMsec << " ms; " << cycles << " cycles";
    EXPECT_LT(seconds, 20.0);
    EXPECT_LE(cycles, cycle_bound) << replayed;

    EXPECT_TRUE(result == 0 || result == 1) << result;
    if (row.result != Either) {
      EXPECT_EQ(result, row.result) << replayed;
    }
    if (result == 0) {
      EXPECT_EQ(count(replayed, '('), recorded_passes) << replayed;
    }
    if (row.result == 0) {
      EXPECT_EQ(cycles, recorded_cycles) << replayed;
    }
    if (row.same_replay) {
      EXPECT_EQ(replayed, recorded);
    }

    // A log is named when it runs out or a reply in it does not fit the read: the edited log,
    // the drive's once the program asks it other things, the range finder's once the program
    // asks for more scans than it holds.
    const auto named = [&replayed](const char* log) {
      return replayed.find(std::string("mismatch log: ") + log) != std::string::npos;
    };
    const auto edited = [&row](const char* log) {
      return row.edited && std::string(row.edited) == log;
    };
    if (row.edited) {
      EXPECT_TRUE(named(row.edited)) << replayed;
    }
    if (named(DriveLog)) {
      EXPECT_TRUE(edited(DriveLog) || row.drive_may_not_fit) << replayed;
    }
    if (named(SensorLog)) {
      EXPECT_TRUE(edited(SensorLog) || cycles > recorded_cycles) << replayed;
    }

    if (row.ends == AtTheEdit) {
      // Once what the replay shows leaves what the recording showed, one more cycle at most.
      size_t common = 0;
      while (common < replayed.size() && common < recorded.size() && replayed[common] == recorded[common]) {
        ++common;
      }
      EXPECT_LE(cyclesShown(replayed.substr(common)), 1) << replayed;
      EXPECT_GE(cycles, misfit) << replayed;
      EXPECT_LE(cycles, misfit + 1) << replayed;
    } else if (row.ends == PastTheEdit) {
      EXPECT_GE(cycles, misfit + 2) << replayed;
    }
  }
}

// A drive that is never steady is never corrected, so nothing that the program sends the drive
// depends on the scans: wherever the range finder's log runs out or breaks, the replay goes on
// with the drive's log and runs the route to its end, with the recorded poses and targets.
TEST(robotMainPlaybackTest, WithoutCorrectionsTheRouteIsRunToItsEndWhereverTheRangeFindersLogStops)
{
  TempDir dir;
  writeText("run_path.txt", Route);
  writeText("poles.txt", KnownPoles);
  ASSERT_EQ(recordRobotRun(-1, false), 0);
  const std::string recorded = tolm_test::fileText("recorded_stderr.txt");
  ASSERT_EQ(cyclesShown(recorded), 9) << recorded;
  ASSERT_EQ(firstCorrectionCycle(tolm_test::readLogRecords("mConnection_0.log")), -1);
  const std::string sensor_text = tolm_test::fileText("mConnection_1.log");
  const std::vector<tolm_test::LogRecord> sensor_log = tolm_test::logRecords(sensor_text);
  ASSERT_GT(sensor_log.size(), 1000u);

  using Edit = std::function<void(const std::string& folder)>;
  auto cutAt = [&](double fraction) -> Edit {
    return [&, fraction](const std::string& folder) {
      const double at = static_cast<double>(sensor_text.size()) * fraction;
      std::filesystem::resize_file(folder + "/mConnection_1.log", static_cast<size_t>(at));
    };
  };
  // The header of the record at `fraction` of the records, its "," replaced.
  auto breakHeaderAt = [&](double fraction) -> Edit {
    return [&, fraction](const std::string& folder) {
      const size_t record = static_cast<size_t>(static_cast<double>(sensor_log.size()) * fraction);
      std::string changed = sensor_text;
      changed[changed.find(',', sensor_log[record].start)] = ';';
      writeText(folder + "/mConnection_1.log", changed);
    };
  };
  const struct
  {
    const char* what;
    Edit edit;
  } rows[] = {
    {"cut at 10 %", cutAt(0.10)},
    {"cut at 50 %", cutAt(0.50)},
    {"cut at 80 %", cutAt(0.80)},
    {"a broken header at 30 %", breakHeaderAt(0.30)},
  };
  int row_number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string folder = dir.file("row" + std::to_string(row_number++));
    copyRecording(folder);
    row.edit(folder);

    double seconds = 0;
    const int result = replayInChild(folder, seconds);
    const std::string replayed = tolm_test::fileText(folder + "/replayed_stderr.txt");
    ASSERT_NE(result, -1) << "no end within " << ReplayTimeoutMsec << " ms";
    EXPECT_LT(seconds, 20.0);
    EXPECT_EQ(result, 0) << replayed;
    EXPECT_EQ(cyclesShown(replayed), cyclesShown(recorded)) << replayed;
    EXPECT_EQ(posesAndTargets(replayed), posesAndTargets(recorded)) << replayed;
    EXPECT_NE(replayed.find("mismatch log: mConnection_1.log"), std::string::npos) << replayed;
    EXPECT_EQ(replayed.find("mismatch log: mConnection_0.log"), std::string::npos) << replayed;
  }
}
