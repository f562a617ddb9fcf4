// The SCIP 2.0 reply readers fed with arbitrary bytes as from a sensor: scan replies (one
// after another, as a continuous capture delivers them, or to requests of control cycles) and
// the command exchanges with their echo, status and data lines (PP parameters, VV version lines,
// the TM clock reading).
// The first byte chooses the reader and how many bytes a read may return at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "FuzzConnection.h"
#include "FuzzWorkDir.h"
#include "range_finder/ScipChannel.h"
#include "range_finder/ScipParameters.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  tolm_fuzz::enterScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
  if (size < 1) {
    return 0;
  }
  const unsigned selector = data[0];
  // 0 lets a read take all it asks for; otherwise reads come in pieces of 1 to 7 bytes.
  const size_t chunk = (selector >> 4) & 7;
  tolm_fuzz::FuzzConnection con(data + 1, size - 1, chunk);
  tolm::ScipChannel channel;
  channel.setConnection(&con);

  switch (selector & 3) {
  case 1: {
    // Control cycles as the robot program runs them, so that requests are in flight: every
    // reply is matched to its request, late ones read past, fences sent after faults.
    std::vector<tolm::long32> values;
    tolm::long32 timestamp = -1;
    for (int i = 0; i < 32 && !con.exhausted(); ++i) {
      channel.requestScan("GD0000000201\n", 13);
      if (channel.readScanReply(values, &timestamp) && values.size() != 3) {
        __builtin_trap();
      }
      if (i % 5 == 4) {
        channel.laserOff();
      }
    }
    break;
  }
  case 0: {
    std::vector<tolm::long32> values;
    tolm::long32 timestamp = -1;
    // Each call reads one reply; a bounded number of calls, since a reader that consumes
    // nothing would spin here forever.
    for (int i = 0; i < 64 && !con.exhausted(); ++i) {
      const bool ok = channel.readScanReply(values, (selector & 4) ? nullptr : &timestamp);
      if (ok && values.size() > 10000 * 2 + 2) {
        // Step numbers have four digits: a decoded scan never holds more than 2 x 10000 entries.
        __builtin_trap();
      }
    }
    break;
  }
  case 2: {
    tolm::ScipParameters parameters;
    channel.loadParameters(parameters);
    std::vector<std::string> lines;
    channel.versionLines(lines);
    break;
  }
  default: {
    channel.estimateSensorTime();
    channel.laserOn();
    channel.laserOff();
    break;
  }
  }
  std::string text = channel.what();
  (void)text;
  return 0;
}
