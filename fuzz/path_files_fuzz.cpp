// The route, pole and line file readers over an arbitrary text file: each input is read by
// all three. A file of n line ends holds at most n + 1 lines, so no reader may return more
// entries than that.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>
#include "FuzzWorkDir.h"
#include "program/PathFiles.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  tolm_fuzz::enterScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
  const char* name = "run_path.txt";
  tolm_fuzz::writeFile(name, data, size);
  const size_t lines = static_cast<size_t>(std::count(data, data + size, '\n')) + 1;

  std::vector<tolm::Point<tolm::long32>> path;
  std::vector<tolm::Pole> poles;
  std::vector<tolm::LineRecord> records;
  if (!tolm::loadPath(path, name) || !tolm::loadPoles(poles, name) ||
      !tolm::loadLines(records, name)) {
    __builtin_trap();  // the file exists: every reader must open it
  }
  if (path.size() > lines || poles.size() != path.size() || records.size() > lines) {
    __builtin_trap();
  }
  for (const tolm::Pole& pole : poles) {
    if (pole.radius != 300) {
      __builtin_trap();
    }
  }
  std::remove(name);
  return 0;
}
