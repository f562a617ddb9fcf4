#include "program/robotMain.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include "drive/mTuvakDrive.h"
#include "geometry/MathUtils.h"
#include "monitor/connectDevice.h"
#include "program/PathFiles.h"
#include "program/PathFollower.h"
#include "program/PoleDetection.h"
#include "range_finder/mUrgDevice.h"
#include "simulator/MarkerDrawer.h"
#include "system/scanToPoints.h"

namespace tolm
{
  namespace
  {
    const char* const DrivePath = "/dev/ttyUSB0";
    const char* const RangeFinderPath = "/dev/ttyACM0";
    const long32 BaudRate = 115200;
    const char* const RouteFile = "run_path.txt";
    const char* const PoleFile = "poles.txt";
    const int MaxJump = 100;
    const int MaxHalfChord = 400;
    const long32 SensorLimit = -1;
    const double CorrectionGain = 0.1;
    const long32 MarkerHeight = 10;

    const Color PathColor = {1.0f, 0.0f, 1.0f, 1.0f};
    const Color PoleColor = {0.0f, 0.0f, 1.0f, 1.0f};
    const Color RobotColor = {1.0f, 0.0f, 0.0f, 1.0f};
    const Color LineColor = {0.0f, 1.0f, 0.0f, 1.0f};
    const Color DirectionColor = {0.0f, 0.0f, 0.0f, 1.0f};

    Angle directionFrom(const Pole& to, const Pole& from)
    {
      return rad(std::atan2(static_cast<double>(to.y) - from.y, static_cast<double>(to.x) - from.x));
    }

    // Truncated toward zero; within 32 bits for any mean of 32-bit coordinates.
    long32 tenth(std::int64_t value)
    {
      return static_cast<long32>(std::trunc(static_cast<double>(value) * CorrectionGain));
    }

    bool validIndex(int index, size_t size)
    {
      return index >= 0 && static_cast<size_t>(index) < size;
    }

    Point<long32> offsetBy(const Point<long32>& start, const Point<long32>& delta)
    {
      return Point<long32>(static_cast<long32>(static_cast<std::int64_t>(start.x) + delta.x),
                           static_cast<long32>(static_cast<std::int64_t>(start.y) + delta.y));
    }

    // One control cycle after the route step: scan, pose, poles, correction, markers. The pose
    // drawn is the one read before any correction.
    void controlCycle(mTuvakDrive& drive, mUrgDevice& urg, const std::vector<Pole>& known,
                      MarkerDrawer& drawer, std::vector<long32>& scan, PathFollower& follower)
    {
      std::fputc('.', stderr);
      urg.requestData();
      // A failed read leaves what the driver left in the scan; a short scan gives no poles.
      urg.receiveData(scan);
      const Position<long32> pose = drive.position();

      std::vector<Point<long32>> groups;
      splitScanGroups(groups, urg, scan, MaxJump);
      std::vector<Pole> detected;
      detectPoles(detected, urg, scan, groups, pose, MaxHalfChord, SensorLimit, SensorLimit);

      // The drive is asked every cycle, whatever was detected.
      if (drive.isStable() && detected.size() >= 2) {
        std::map<int, int> matches;
        matchPoles(matches, known, detected);
        if (correctPose(drive, known, detected, matches)) {
          drive.followLine(follower.currentTarget());
        }
      }

      drawer.lock();
      drawer.remove("poles");
      drawPoles(drawer, detected, Position<long32>(), "poles");
      drawer.remove("robot");
      drawer.addPoint("robot", Point<long32>(pose.x, pose.y), RobotColor, 300, MarkerHeight);
      drawer.unlock();
    }
  }

  int robotMain(int, char**)
  {
    return runRobotProgram(DrivePath, RangeFinderPath);
  }

  int runRobotProgram(const char* drive_path, const char* range_finder_path)
  {
    // Locals in this order, so that they go in the reverse order on every return.
    mTuvakDrive drive;
    mUrgDevice urg;
    if (!connectDevice(drive, drive_path, BaudRate)) {
      return 1;
    }
    if (!connectDevice(urg, range_finder_path, BaudRate)) {
      return 1;
    }

    std::vector<Point<long32>> route;
    std::vector<Pole> known;
    // Both files are read, so that both are reported when both are missing.
    const bool route_read = loadPath(route, RouteFile);
    const bool poles_read = loadPoles(known, PoleFile);
    if (!route_read || !poles_read) {
      return 1;
    }

    MarkerDrawer drawer;
    drawPath(drawer, route);
    // Three laps; the follower merges the seam of a closed route.
    loadPath(route, RouteFile);
    loadPath(route, RouteFile);

    std::vector<long32> scan;
    PathFollower follower(route, &drive);
    while (follower.update()) {
      // Once the drive's link is gone every later read fails and the route can never end:
      // leave instead of cycling for ever. Asked without a log record, so that a Recording
      // holds only the program's own exchanges.
      if (!drive.linkAlive()) {
        return 1;
      }
      controlCycle(drive, urg, known, drawer, scan, follower);
    }
    drive.stop();
    return 0;
  }

  bool correctPose(Running& drive, const std::vector<Pole>& known, const std::vector<Pole>& detected,
                   const std::map<int, int>& matches)
  {
    if (matches.size() != 2) {
      return false;
    }
    // The map is ordered by known index, so a < b.
    const auto first = matches.begin();
    const auto second = std::next(first);
    if (!validIndex(first->first, known.size()) || !validIndex(second->first, known.size()) ||
        !validIndex(first->second, detected.size()) || !validIndex(second->second, detected.size())) {
      return false;
    }
    const Pole& k0 = known[static_cast<size_t>(first->first)];
    const Pole& k1 = known[static_cast<size_t>(second->first)];
    const Pole& d0 = detected[static_cast<size_t>(first->second)];
    const Pole& d1 = detected[static_cast<size_t>(second->second)];

    // Heading first: the direction from the second pole to the first, known against seen.
    const Angle difference = angleDifference(directionFrom(k0, k1), directionFrom(d0, d1));
    drive.adjustPosition(Position<long32>(0, 0, rad(difference.toRad() * CorrectionGain)));

    // Then the mean offset of the centres, from the same detected poles. In 64 bits: four
    // differences of 32-bit coordinates may not fit 32.
    const std::int64_t sx = (static_cast<std::int64_t>(k0.x) - d0.x) + (static_cast<std::int64_t>(k1.x) - d1.x);
    const std::int64_t sy = (static_cast<std::int64_t>(k0.y) - d0.y) + (static_cast<std::int64_t>(k1.y) - d1.y);
    drive.adjustPosition(Position<long32>(tenth(sx / 2), tenth(sy / 2), deg(0)));
    return true;
  }

  void drawPath(MarkerDrawer& drawer, const std::vector<Point<long32>>& route)
  {
    drawer.lock();
    drawer.addLines("map_path", route, PathColor, 25, MarkerHeight);
    drawer.unlock();
  }

  void drawPoles(MarkerDrawer& drawer, const std::vector<Pole>& poles,
                 const Position<long32>& reference, const char* name)
  {
    const Angle back = Angle() - reference.angle;
    for (const Pole& pole : poles) {
      const Point<long32> relative(
          static_cast<long32>(static_cast<std::int64_t>(pole.x) - reference.x),
          static_cast<long32>(static_cast<std::int64_t>(pole.y) - reference.y));
      drawer.addPoint(name, rotate(relative, back), PoleColor, pole.radius, MarkerHeight);
    }
  }

  void drawScanPoints(MarkerDrawer& drawer, const RangeFinder& sensor,
                      const std::vector<long32>& scan, const char* name)
  {
    std::vector<Point<long32>> points;
    scanToPoints(points, sensor, scan, Position<long32>());
    drawer.addPoints(name, points, PoleColor, 50, MarkerHeight);
  }

  void drawLineRecords(MarkerDrawer& drawer, const std::vector<LineRecord>& lines,
                       const char* name)
  {
    for (const LineRecord& line : lines) {
      const Point<long32> along = polarToPoint(line.length, line.direction.toRad());
      const std::vector<Point<long32>> ends = {line.start, offsetBy(line.start, along)};
      drawer.addLines(name, ends, LineColor, 50, MarkerHeight);
    }
  }

  void drawOriginDirection(MarkerDrawer& drawer, const Angle& direction)
  {
    const std::vector<Point<long32>> ends = {Point<long32>(0, 0),
                                             polarToPoint(1000, direction.toRad())};
    drawer.addLines("origin_direction", ends, DirectionColor, 50, MarkerHeight);
  }
}
