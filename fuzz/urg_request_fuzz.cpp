// The simulated range finder's request reader fed with arbitrary bytes from its client. The
// device reads its client only through the TCP socket it accepted, so each input goes over a
// loopback connection: a new client connects, sends the input, and simulated time runs (the
// device's ticks, driven here in place of the worker) for one turn of the beam per line of
// input and two more, so that every request read is answered; the client then goes away and
// the device drops it within one more turn.
// The one device lives for the whole run (ports and bodies are not given back): its laser is
// switched on once at the start, which nothing switches off again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include "connection/TcpipSocket.h"
#include "FuzzWorkDir.h"
#include "simulator/DeviceManager.h"
#include "simulator/ModelRegistry.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/UrgDevice_device.h"

namespace
{
  const char* const UrgPath = "/dev/ttyACM0";
  const int TicksPerTurn = 25;  // the UTM-30LX profile
  const int MaxTurns = 64;

  tolm::UrgDevice_device* device = nullptr;
  int port = 0;

  void runTicks(int ticks)
  {
    tolm::SimulationScheduler scheduler;
    const int target = scheduler.now() + ticks;
    while (scheduler.now() < target) {
      tolm::SimulationScheduler::runIteration();
    }
  }

  // Reads what the device answered, so that its replies never back up in the socket.
  void drain(tolm::TcpipSocket& client)
  {
    char buffer[4096];
    while (client.receive(buffer, sizeof(buffer), 0) > 0) {
    }
  }

  // Sends, then runs turns (reading the replies) and leaves: the device drops the client.
  void session(const char* data, size_t size, int turns)
  {
    tolm::TcpipSocket client;
    if (!client.connect("localhost", port)) {
      std::fprintf(stderr, "urg_request_fuzz: cannot connect to port %d\n", port);
      std::abort();
    }
    runTicks(1);  // accepted in the device's next tick
    size_t sent = 0;
    while (sent < size) {
      const int n = client.send(data + sent, size - sent);
      if (n <= 0) {
        break;
      }
      sent += static_cast<size_t>(n);
      drain(client);
    }
    for (int i = 0; i < turns; ++i) {
      runTicks(TicksPerTurn);
      drain(client);
    }
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  tolm_fuzz::enterScratchDir();
  device = new tolm::UrgDevice_device(UrgPath);
  device->activate();
  device->setPosition(tolm::Position<tolm::long32>(0, 0, tolm::deg(0)));
  port = tolm::DeviceManager().port(UrgPath);
  {
    // Without drawable bodies no tick collides or steps and no ray is cast (the reply's
    // distances keep their "no hit" value): the reader, not the physics, is under test, and
    // ticks become cheap enough for thousands of inputs a minute.
    tolm::SimulationLockGuard guard;
    tolm::ModelRegistry().clear();
  }
  tolm::SimulationScheduler scheduler;
  scheduler.schedule(device);
  scheduler.play();
  // Unthrottled: every iteration runs its full batch of ticks.
  for (int i = 0; i < 40; ++i) {
    scheduler.moreFaster();
  }
  session("BM\n", 3, 3);
  runTicks(TicksPerTurn);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
  const long lines = std::count_if(data, data + size, [](std::uint8_t c) { return c == '\n' || c == '\r'; });
  const int turns = static_cast<int>(std::min<long>(lines, MaxTurns)) + 2;
  session(reinterpret_cast<const char*>(data), size, turns);
  runTicks(TicksPerTurn);  // the device finds its client gone and drops it
  return 0;
}
