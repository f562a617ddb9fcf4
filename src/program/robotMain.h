#ifndef TOLM_ROBOT_MAIN_H
#define TOLM_ROBOT_MAIN_H

// The robot program: connects the drive and the range finder through their monitored drivers
// (so the run mode decides between hardware, logs and the simulator), runs the route of
// "run_path.txt" three times and corrects the drive's pose estimate from the known poles of
// "poles.txt" that it sees. Lengths in millimetres. Also the program's marker drawing helpers;
// apart from drawPath they take no lock, so their caller holds the drawer's lock.

#include <map>
#include <vector>
#include "geometry/Angle.h"
#include "geometry/Point.h"
#include "geometry/Position.h"
#include "program/LineRecord.h"
#include "program/Pole.h"

namespace tolm
{
  class MarkerDrawer;
  class RangeFinder;
  class Running;

  // A ProgramMain: 0 once the route has been run to its end, 1 when a device cannot be
  // connected, a file cannot be read or the drive is lost on the way (in Playback: the drive's
  // log can replay nothing more). Arguments are not used.
  int robotMain(int argc, char** argv);
  // robotMain on other device paths ("/dev/ttyUSB0" and "/dev/ttyACM0" there).
  int runRobotProgram(const char* drive_path, const char* range_finder_path);

  // When exactly two known poles are matched (known index -> detected index): moves the drive's
  // estimate a tenth of the heading error, then a tenth of the mean offset of the two pole
  // centres (two adjustPosition calls), and is true. Otherwise nothing happens and it is false.
  bool correctPose(Running& drive, const std::vector<Pole>& known, const std::vector<Pole>& detected,
                   const std::map<int, int>& matches);

  // The route as "map_path" lines; takes the drawer's lock for it.
  void drawPath(MarkerDrawer& drawer, const std::vector<Point<long32>>& route);
  // One box per pole, of the pole's radius, placed relative to reference.
  void drawPoles(MarkerDrawer& drawer, const std::vector<Pole>& poles,
                 const Position<long32>& reference, const char* name);
  void drawScanPoints(MarkerDrawer& drawer, const RangeFinder& sensor,
                      const std::vector<long32>& scan, const char* name);
  void drawLineRecords(MarkerDrawer& drawer, const std::vector<LineRecord>& lines,
                       const char* name);
  // A 1000 mm line from the origin along direction, as "origin_direction".
  void drawOriginDirection(MarkerDrawer& drawer, const Angle& direction);
}

#endif
