// The playback reader of device logs over an arbitrary log file. Simulated time is stopped
// before the first input, so the reader's waits for logged times are refused and return at
// once, as they do in a closing window.
//
// Input: one selector byte, eight call bytes, then the log file.
// - selector even: a MonitorDataHandler runs the eight calls over and over (64 in all); each
//   call byte picks the fetch overload (low 3 bits) and, for raw bytes, the caller's buffer size
//   (the other 5 bits times 8).
// - selector odd: the log is a monitored connection's, replayed under the SCIP channel as the
//   range finder driver replays it: connect, parameter load and scan replies.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include "FuzzWorkDir.h"
#include "monitor/MonitorDataHandler.h"
#include "monitor/MonitorModeManager.h"
#include "monitor/mConnection.h"
#include "range_finder/ScipChannel.h"
#include "range_finder/ScipParameters.h"
#include "simulator/SimulationScheduler.h"

namespace
{
  const size_t HeaderBytes = 9;
  const int Calls = 64;

  void runHandler(const std::uint8_t* program, const std::string& name)
  {
    tolm::MonitorDataHandler handler(name, tolm::Playback);
    for (int i = 0; i < Calls; ++i) {
      const unsigned op = program[i % 8];
      switch (op & 7) {
      case 0: {
        // Exactly the room asked for, so AddressSanitizer catches a store past it.
        const int room = static_cast<int>(op >> 3) * 8;
        std::unique_ptr<char[]> buffer(new char[room > 0 ? room : 1]);
        const int n = handler.fetch(buffer.get(), room);
        if (n > room) {
          __builtin_trap();
        }
        break;
      }
      case 1:
        handler.fetch(nullptr, static_cast<int>(op >> 3) * 8);
        break;
      case 2: {
        std::string value = "text";
        handler.fetch(value);
        break;
      }
      case 3: {
        bool value = false;
        handler.fetch(value);
        break;
      }
      case 4: {
        int value = 0;
        handler.fetch(value);
        break;
      }
      case 5: {
        unsigned long value = 0;
        handler.fetch(value);
        break;
      }
      case 6: {
        short value = 0;
        handler.fetch(value);
        break;
      }
      default: {
        long value = 0;
        handler.fetch(value);
        break;
      }
      }
    }
  }

  void runConnection(const std::uint8_t* program)
  {
    tolm::mConnection con(nullptr);
    tolm::ScipChannel channel;
    channel.setConnection(&con);
    if (program[0] & 1) {
      channel.connect("/dev/ttyACM0", 115200);
    }
    if (program[0] & 2) {
      tolm::ScipParameters parameters;
      channel.loadParameters(parameters);
    }
    std::vector<tolm::long32> values;
    tolm::long32 timestamp = 0;
    // Each scan as the driver asks for it: the request (read past in playback), then the reply.
    for (int i = 0; i < 16; ++i) {
      channel.sendRaw("GD0000108001\n", 13);
      channel.readScanReply(values, &timestamp);
    }
    con.isConnected();
    con.size();
    con.what();
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  tolm_fuzz::enterScratchDir();
  tolm::MonitorModeManager::object()->setMode(tolm::Playback);
  // Once stopped, simulated time refuses every wake-up: no read ever waits.
  tolm::SimulationScheduler().stop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
  if (size < HeaderBytes) {
    return 0;
  }
  // mConnection takes its file name from the process-wide count: the n-th one built reads
  // mConnection_<n>.log.
  static int connections = 0;
  const bool as_connection = data[0] & 1;
  const std::string name =
    as_connection ? "mConnection_" + std::to_string(connections++) + ".log" : "fuzz.log";
  tolm_fuzz::writeFile(name.c_str(), data + HeaderBytes, size - HeaderBytes);
  if (as_connection) {
    runConnection(data + 1);
  } else {
    runHandler(data + 1, name);
  }
  std::remove(name.c_str());
  return 0;
}
