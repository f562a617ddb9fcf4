#ifndef TOLM_PATH_FILES_H
#define TOLM_PATH_FILES_H

// Readers of the route, pole and line files: text, one entry per line of exactly the expected
// number of blank- or tab-separated integers (millimetres); every other line is skipped silently.
// The readers append to the list they are given, so reading a route file twice runs it twice.

#include <vector>
#include "geometry/Point.h"
#include "program/LineRecord.h"
#include "program/Pole.h"

namespace tolm
{
  // Lines "x y". False (after perror with the file name) when the file cannot be opened.
  bool loadPath(std::vector<Point<long32>>& path, const char* file_name);
  // Lines "x y"; every pole gets the radius 300 mm.
  bool loadPoles(std::vector<Pole>& poles, const char* file_name);
  // Lines "x1 y1 x2 y2": start, direction toward the end point, truncated length.
  bool loadLines(std::vector<LineRecord>& lines, const char* file_name);
}

#endif
