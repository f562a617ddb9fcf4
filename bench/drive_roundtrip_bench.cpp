// "run" packet round trips per second over loopback TCP: the drive driver (TuvakDrive) asks for
// the pose (one 'R' packet of three registers, answered in place) again and again.
// - BM_PoseRoundTrip_Device: against the simulated drive device run by the scheduler, as the
//   robot program meets it in simulation: every tick one controller cycle, one packet
//   reception and the physics step of the robot's body. Simulated time follows real time
//   (speed 1), then runs unthrottled (the clock sped up 2^40 times).
// - BM_PoseRoundTrip_Firmware: against the same controller firmware served by a loop that
//   calls the control cycle and the packet handler as fast as it can: no scheduler, no physics.

#include <benchmark/benchmark.h>
#include <atomic>
#include <memory>
#include <thread>
#include "connection/TcpipSocket.h"
#include "drive/TuvakDrive.h"
#include "simulator/ControllerFirmware.h"
#include "simulator/DeviceManager.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/TuvakDrive_device.h"

namespace
{
  const char* const DrivePath = "/dev/ttyUSB0";

  // The drive device, its client and whatever serves the device's ticks.
  struct Bench
  {
    std::unique_ptr<tolm::TuvakDrive_device> device;
    tolm::TcpipSocket socket;
    tolm::TuvakDrive drive;
    std::atomic<bool> serving{false};
    std::thread server;

    Bench()
    {
      device.reset(new tolm::TuvakDrive_device(DrivePath));
      device->activate();
      device->setPosition(tolm::Position<tolm::long32>(0, 0, tolm::deg(0)));
      drive.setConnection(&socket);
    }

    template <class Serve>
    void serve(Serve body)
    {
      serving = true;
      server = std::thread([this, body]() {
        while (serving) {
          body();
        }
      });
    }

    void endServing()
    {
      serving = false;
      if (server.joinable()) {
        server.join();
      }
    }

    bool connected()
    {
      return drive.isConnected() ||
             drive.connect("localhost", tolm::DeviceManager().port(DrivePath));
    }
  };

  Bench& bench()
  {
    static Bench* instance = new Bench;
    return *instance;
  }

  void roundTrips(benchmark::State& state, Bench& b)
  {
    if (!b.connected()) {
      state.SkipWithError(b.drive.what());
      return;
    }
    long failures = 0;
    for (auto _ : state) {
      const tolm::Position<tolm::long32> pose = b.drive.position();
      benchmark::DoNotOptimize(pose);
      if (!b.drive.isConnected()) {
        ++failures;
        b.connected();
      }
    }
    state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failures"] = static_cast<double>(failures);
  }

  // Arg 0: simulated time at real speed; 1: unthrottled.
  void BM_PoseRoundTrip_Device(benchmark::State& state)
  {
    Bench& b = bench();
    tolm::SimulationScheduler scheduler;
    scheduler.schedule(b.device.get());
    scheduler.play();
    if (state.range(0) == 1) {
      for (int i = 0; i < 40; ++i) {
        scheduler.moreFaster();
      }
    }
    const int start_tick = scheduler.now();
    b.serve([]() { tolm::SimulationScheduler::runIteration(); });
    roundTrips(state, b);
    b.endServing();
    scheduler.unschedule(b.device.get());
    const double ticks = scheduler.now() - start_tick;
    state.counters["ticks_per_trip"] = ticks / static_cast<double>(state.iterations());
  }
  BENCHMARK(BM_PoseRoundTrip_Device)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

  void BM_PoseRoundTrip_Firmware(benchmark::State& state)
  {
    Bench& b = bench();
    b.serve([]() {
      tolm::controllerCycle();
      tolm::handlePacket();
    });
    roundTrips(state, b);
    b.endServing();
  }
  BENCHMARK(BM_PoseRoundTrip_Firmware)->UseRealTime()->MinTime(2.0);
}

BENCHMARK_MAIN();
