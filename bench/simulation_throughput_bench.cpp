// Simulation throughput: simulated milliseconds per real second of the scheduler running the
// example world (the robot's drive with the range finder on top, two poles, four walls, a
// crate) while a client thread talks to both devices the way the robot program does (pose,
// scan request, scan, pose, steadiness, again and again) and the robot turns on the spot. The
// scheduler's iterations run on the benchmark thread with the clock unthrottled (sped up 2^40
// times), so every iteration performs its full batch.
//
// The limit it is compared with, measured in the same run on the same world: the bare physics
// of each tick, that is the collision pass with the same rays (one 1081-ray sweep every other
// turn of 25 ticks, as a client that asks for its next scan after the previous one arrives
// gets them), dWorldStep and the contact and ray clean-up, with no device, scheduler or
// socket. Both run with 0, 10, 100 and 1000 further boxes and cylinders standing on the floor
// outside the walls.
//
// Counters: realtime_x and bare_realtime_x (simulated ms per real ms; target at least 15),
// us_per_tick and bare_us_per_tick (of which bare_collide_us for the rays and the collision
// pass and bare_step_us for dWorldStep and the clean-up), overhead (the share of the time per
// tick above the bare limit's; target under 0.3), scans (scans the client received per
// simulated second), rays_per_tick (of the full run, from the scans received, and of the bare
// one, as cast) and bare_contacts_per_tick. A third stretch, apart, is the bare limit with the
// rays kept out of the world's space and each collided with it alone: apart_realtime_x and
// apart_collide_us. The benchmark's own time is that of 1000 ticks of the full run.

#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <map>
#include <memory>
#include <thread>
#include <vector>
#include <ode/ode.h>
#include "connection/TcpipSocket.h"
#include "drive/TuvakDrive.h"
#include "range_finder/UrgDevice.h"
#include "simulator/Box.h"
#include "simulator/Cylinder.h"
#include "simulator/DeviceManager.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/TuvakDrive_device.h"
#include "simulator/UrgDevice_device.h"

namespace
{
  using tolm::long32;
  const char* const DrivePath = "/dev/ttyUSB0";
  const char* const UrgPath = "/dev/ttyACM0";
  const double TwoPi = 6.283185307179586;

  // The example world's bodies, as its settings script builds them.
  struct World
  {
    std::unique_ptr<tolm::TuvakDrive_device> robot;
    std::unique_ptr<tolm::UrgDevice_device> urg;
    std::vector<std::unique_ptr<tolm::OdeModel>> models;

    World()
    {
      robot.reset(new tolm::TuvakDrive_device(DrivePath));
      robot->activate();
      robot->setPosition(tolm::Position<long32>(0, 0, tolm::deg(0)));
      urg.reset(new tolm::UrgDevice_device(UrgPath));
      urg->activate();
      urg->setPosition3d(tolm::Point3d<long32>(70, 0, 20), 0, 0, 1, tolm::deg(0), robot.get(), true);
      for (const auto& p : {std::make_pair(600, 500), std::make_pair(1400, 1000)}) {
        add(new tolm::Cylinder(75, 1000, 20), p.first, p.second, 0);
      }
      add(new tolm::Box(200, 5200, 500, 200), -1500, 750, 0);
      add(new tolm::Box(200, 5200, 500, 200), 3500, 750, 0);
      add(new tolm::Box(4760, 200, 500, 200), 1000, -1850, 0);
      add(new tolm::Box(4760, 200, 500, 200), 1000, 3350, 0);
      add(new tolm::Box(400, 400, 400, 10), 2800, -800, 30);
      tolm::SimulationScheduler scheduler;
      scheduler.schedule(robot.get());
      scheduler.schedule(urg.get());
    }

    void add(tolm::OdeModel* model, long32 x, long32 y, int degrees)
    {
      model->setPosition(tolm::Position<long32>(x, y, tolm::deg(degrees)));
      models.emplace_back(model);
    }
  };

  // Further obstacles: boxes and cylinders alternately, 300 mm apart in rows of 20 beyond the
  // wall at x = 3500, so that they leave the robot's room as it is.
  struct Obstacles
  {
    std::vector<std::unique_ptr<tolm::OdeModel>> models;

    explicit Obstacles(int count)
    {
      for (int i = 0; i < count; ++i) {
        tolm::OdeModel* model = (i % 2 == 0) ? static_cast<tolm::OdeModel*>(new tolm::Box(100, 100, 100, 1))
                                             : new tolm::Cylinder(50, 100, 1);
        model->setPosition(tolm::Position<long32>(4000 + (i / 20) * 300, -1850 + (i % 20) * 300,
                                                  tolm::deg(0)));
        models.emplace_back(model);
      }
    }
  };

  // The robot program's device traffic, on a thread of its own; parks while the bare limit runs.
  struct Client
  {
    tolm::TcpipSocket driveSocket;
    tolm::TcpipSocket urgSocket;
    tolm::TuvakDrive drive;
    tolm::UrgDevice urg;
    std::atomic<bool> quit{false};
    std::atomic<bool> hold{false};
    std::atomic<bool> parked{false};
    std::atomic<long> scans{0};
    std::atomic<long> failedScans{0};
    std::thread thread;

    bool connect()
    {
      drive.setConnection(&driveSocket);
      urg.setConnection(&urgSocket);
      if (!drive.connect("localhost", tolm::DeviceManager().port(DrivePath)) ||
          !urg.connect("localhost", tolm::DeviceManager().port(UrgPath))) {
        return false;
      }
      // Keeps the robot turning on the spot for as long as the benchmarks run: its wheels roll
      // as in any drive, and the bare stretches, in which no controller runs and the motors
      // keep their last velocities, move it exactly as the full ones do. (A path command would
      // go astray there and take the robot through the walls in the end.)
      // TOLM_BENCH_ROBOT_STILL=1 leaves it standing.
      if (!std::getenv("TOLM_BENCH_ROBOT_STILL")) {
        return drive.setWheelVelocity(0, 200) && drive.setWheelVelocity(1, -200);
      }
      return true;
    }

    void start()
    {
      thread = std::thread([this]() { run(); });
    }

    void run()
    {
      std::vector<long32> scan;
      while (!quit) {
        if (hold) {
          parked = true;
          while (hold && !quit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          parked = false;
          continue;
        }
        const tolm::Position<long32> before = drive.position();
        urg.requestData();
        const bool ok = urg.receiveData(scan);
        const tolm::Position<long32> after = drive.position();
        const bool stable = drive.isStable();
        benchmark::DoNotOptimize(before);
        benchmark::DoNotOptimize(after);
        benchmark::DoNotOptimize(stable);
        ++(ok ? scans : failedScans);
      }
    }
  };

  struct Fixture
  {
    World world;
    Client client;
    bool ready = false;

    Fixture()
    {
      tolm::SimulationScheduler scheduler;
      scheduler.play();
      for (int i = 0; i < 40; ++i) {
        scheduler.moreFaster();
      }
      // The devices answer in simulated time: run it while the client connects.
      std::atomic<bool> connecting{true};
      std::thread ticking([&connecting]() {
        while (connecting) {
          tolm::SimulationScheduler::runIteration();
        }
      });
      ready = client.connect();
      connecting = false;
      ticking.join();
      if (ready) {
        client.start();
      }
    }

    // Parks the client between two of its cycles; simulated time runs until it has.
    void holdClient()
    {
      client.hold = true;
      while (!client.parked) {
        tolm::SimulationScheduler::runIteration();
      }
    }

    void releaseClient() { client.hold = false; }
  };

  Fixture*& fixtureRecord()
  {
    static Fixture* instance = nullptr;
    return instance;
  }

  Fixture& fixture()
  {
    // Never destroyed: the devices and sockets stay as they are until the process ends.
    Fixture*& instance = fixtureRecord();
    if (!instance) {
      instance = new Fixture;
    }
    return *instance;
  }

  // The client thread ends between two cycles, before the process's exit takes Qt away.
  void endClient()
  {
    Fixture* f = fixtureRecord();
    if (!f || !f->client.thread.joinable()) {
      return;
    }
    f->holdClient();
    f->client.quit = true;
    f->client.thread.join();
  }

  // ---- the bare limit: collision pass with rays, physics step, clean-up ----

  struct BareTick
  {
    dWorldID world;
    dSpaceID space;
    dGeomID ground;
    dJointGroupID contacts;
    tolm::ModelRegistry registry;
    dBodyID sensor;
    std::map<dGeomID, int> rays;
    int nextStep = 0;
    long raysCast = 0;
    long contactJoints = 0;

    // The sensor's upper box: of the bodies joined to the lower one (the upper box and the
    // robot's chassis), the one that stands highest.
    dBodyID upper = nullptr;

    // Rays kept out of the world's space and each collided with it alone (dSpaceCollide2), for
    // comparison with the scheduler's way (rays in the space, one dSpaceCollide).
    bool apart;

    BareTick(dBodyID sensor_body, bool rays_apart) : sensor(sensor_body), apart(rays_apart)
    {
      tolm::OdeWorld handle;
      world = handle.world();
      space = handle.space();
      ground = handle.ground();
      contacts = handle.contactGroup();
      for (int i = 0; i < dBodyGetNumJoints(sensor); ++i) {
        const dJointID joint = dBodyGetJoint(sensor, i);
        const dBodyID other = dJointGetBody(joint, 0) == sensor ? dJointGetBody(joint, 1)
                                                                 : dJointGetBody(joint, 0);
        if (other && (!upper || dBodyGetPosition(other)[2] > dBodyGetPosition(upper)[2])) {
          upper = other;
        }
      }
      if (!upper) {
        upper = sensor;
      }
    }

    static void nearCallback(void* data, dGeomID o1, dGeomID o2)
    {
      BareTick& t = *static_cast<BareTick*>(data);
      dContact contact[10];
      const int n = dCollide(o1, o2, 10, &contact[0].geom, sizeof(dContact));
      if (n <= 0) {
        return;
      }
      auto ray = t.rays.find(o1);
      if (ray == t.rays.end()) {
        ray = t.rays.find(o2);
      }
      if (ray != t.rays.end()) {
        dVector3 start, direction;
        dGeomRayGet(ray->first, start, direction);
        const dReal* hit = contact[0].geom.pos;
        const double d = 1000.0 * std::sqrt((hit[0] - start[0]) * (hit[0] - start[0]) +
                                            (hit[1] - start[1]) * (hit[1] - start[1]) +
                                            (hit[2] - start[2]) * (hit[2] - start[2]));
        if (ray->second == 1 || ray->second > d) {
          ray->second = static_cast<int>(d);
        }
        return;
      }
      if (o1 != t.ground && o2 != t.ground &&
          !t.registry.isCollidable(dGeomGetBody(o1)) && !t.registry.isCollidable(dGeomGetBody(o2))) {
        return;
      }
      for (int i = 0; i < n; ++i) {
        contact[i].surface.mode = dContactBounce | dContactSoftERP | dContactSoftCFM;
        contact[i].surface.mu = 6.2;
        contact[i].surface.bounce = 0.5;
        contact[i].surface.bounce_vel = 0.1;
        contact[i].surface.soft_erp = 0.1;
        contact[i].surface.soft_cfm = 0.01;
        ++t.contactJoints;
        dJointID joint = dJointCreateContact(t.world, t.contacts, &contact[i]);
        dJointAttach(joint, dGeomGetBody(contact[i].geom.g1), dGeomGetBody(contact[i].geom.g2));
      }
    }

    void castRay(int step)
    {
      const double angle = (step - 540) * TwoPi / 1440;
      const dReal* lower = dBodyGetPosition(sensor);
      const dReal* top = dBodyGetPosition(upper);
      const dReal* R = dBodyGetRotation(sensor);
      const double c = std::cos(angle);
      const double s = std::sin(angle);
      dGeomID ray = dCreateRay(apart ? nullptr : space, 30.0);
      // From the gap between the boxes, along the lower box's x and y axes, as the device.
      dGeomRaySet(ray, (lower[0] + top[0]) / 2, (lower[1] + top[1]) / 2, (lower[2] + top[2]) / 2,
                  c * R[0] + s * R[1], c * R[4] + s * R[5], c * R[8] + s * R[9]);
      rays[ray] = 1;
      ++raysCast;
    }

    // The UTM-30LX sweep of one GD request for steps 0 to 1080 in the second of every two
    // turns: rays below the beam at phases 5 to 22, the rest at phase 23.
    void sweep(int tick)
    {
      const int phase = tick % 25;
      if ((tick / 25) % 2 == 0 || phase < 5 || phase > 23) {
        if (phase == 0) {
          nextStep = 0;
        }
        return;
      }
      const int beam = phase == 23 ? 1081 : 1440 * (phase - 3) / 25;
      for (; nextStep < beam && nextStep <= 1080; ++nextStep) {
        castRay(nextStep);
      }
    }

    void run(int tick)
    {
      const auto t0 = std::chrono::steady_clock::now();
      sweep(tick);
      dSpaceCollide(space, this, nearCallback);
      if (apart) {
        for (const auto& ray : rays) {
          dSpaceCollide2(ray.first, reinterpret_cast<dGeomID>(space), this, nearCallback);
        }
      }
      const auto t1 = std::chrono::steady_clock::now();
      dWorldStep(world, 0.001);
      for (const auto& ray : rays) {
        dGeomDestroy(ray.first);
      }
      rays.clear();
      dJointGroupEmpty(contacts);
      const auto t2 = std::chrono::steady_clock::now();
      collideSeconds += std::chrono::duration<double>(t1 - t0).count();
      stepSeconds += std::chrono::duration<double>(t2 - t1).count();
    }

    // Where the bare tick's time goes: rays and collision pass, and step with clean-up.
    double collideSeconds = 0;
    double stepSeconds = 0;
  };

  // The obstacles stand for a while before anything is measured: a box set down on the floor
  // takes some ticks to come to rest.
  const int SettleTicks = 1000;
  // Ticks per measured stretch; bare and full stretches alternate on the same world, so that
  // the load of a shared machine falls on both alike.
  const int StretchTicks = 1000;

  void runFull(int ticks)
  {
    tolm::SimulationScheduler scheduler;
    const int target = scheduler.now() + ticks;
    while (scheduler.now() < target) {
      tolm::SimulationScheduler::runIteration();
    }
  }

  // Arg: the number of further boxes and cylinders. Each iteration is one bare stretch, one
  // bare stretch with the rays apart, then one full stretch; the benchmark's time is the full
  // stretches'.
  void BM_Simulation(benchmark::State& state)
  {
    Fixture& f = fixture();
    if (!f.ready) {
      state.SkipWithError("the client could not connect to the simulated devices");
      return;
    }
    // The client waits in real time: while nothing runs the simulation (building and dropping
    // the obstacles, the benchmark library between runs) or ticks are slow, it stays parked, or
    // a time-out would leave its requests and replies out of step for good.
    // Settling is slow (many contacts at once): the client would time out meanwhile.
    f.holdClient();
    std::unique_ptr<Obstacles> obstacles(new Obstacles(static_cast<int>(state.range(0))));
    runFull(SettleTicks);
    f.releaseClient();
    BareTick bare(f.world.urg->body(), false);
    BareTick apart(f.world.urg->body(), true);
    tolm::SimulationScheduler scheduler;
    double bare_seconds = 0;
    double apart_seconds = 0;
    long apart_ticks = 0;
    double full_seconds = 0;
    long bare_ticks = 0;
    long full_ticks = 0;
    long scans = 0;
    for (auto _ : state) {
      f.holdClient();
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < StretchTicks; ++i) {
        bare.run(static_cast<int>(bare_ticks++));
      }
      auto t1 = std::chrono::steady_clock::now();
      bare_seconds += std::chrono::duration<double>(t1 - t0).count();
      t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < StretchTicks; ++i) {
        apart.run(static_cast<int>(apart_ticks++));
      }
      t1 = std::chrono::steady_clock::now();
      apart_seconds += std::chrono::duration<double>(t1 - t0).count();
      f.releaseClient();

      const long scans_before = f.client.scans;
      const int first_tick = scheduler.now();
      t0 = std::chrono::steady_clock::now();
      runFull(StretchTicks);
      t1 = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(t1 - t0).count();
      full_seconds += seconds;
      full_ticks += scheduler.now() - first_tick;
      scans += f.client.scans - scans_before;
      state.SetIterationTime(seconds);
    }
    f.holdClient();
    obstacles.reset();
    f.releaseClient();
    const double full_tick = full_seconds / full_ticks;
    const double bare_tick = bare_seconds / bare_ticks;
    state.counters["realtime_x"] = 1e-3 / full_tick;
    state.counters["us_per_tick"] = full_tick * 1e6;
    state.counters["bare_realtime_x"] = 1e-3 / bare_tick;
    state.counters["bare_us_per_tick"] = bare_tick * 1e6;
    state.counters["overhead"] = (full_tick - bare_tick) / bare_tick;
    state.counters["scans"] = scans * 1000.0 / full_ticks;
    state.counters["rays_per_tick"] = scans * 1081.0 / full_ticks;
    state.counters["apart_realtime_x"] = 1e-3 / (apart_seconds / apart_ticks);
    state.counters["apart_collide_us"] = apart.collideSeconds / apart_ticks * 1e6;
    state.counters["bare_collide_us"] = bare.collideSeconds / bare_ticks * 1e6;
    state.counters["bare_step_us"] = bare.stepSeconds / bare_ticks * 1e6;
    state.counters["bare_contacts_per_tick"] = static_cast<double>(bare.contactJoints) / bare_ticks;
    state.counters["bare_rays_per_tick"] = static_cast<double>(bare.raysCast) / bare_ticks;
    state.counters["failed_scans"] = static_cast<double>(f.client.failedScans);
  }
  // Where the collision pass's time goes: one sweeping tick's rays (57, the steps the beam
  // passes in a millisecond: 1440 per turn of 25 ms) over the example world, collided as the
  // scheduler does it (Arg 0: rays in the world's hash space, one dSpaceCollide) or, for
  // comparison, kept out of the space and each collided with the space alone (Arg 1:
  // dSpaceCollide2), so that rays are never paired with each other. Only the collision pass is
  // timed; hits_mm is the sum of the nearest hits, the same in both forms, and time_per_ray
  // the pass's time divided by the rays.
  void BM_RayPass(benchmark::State& state)
  {
    Fixture& f = fixture();
    if (!f.ready) {
      state.SkipWithError("the client could not connect to the simulated devices");
      return;
    }
    f.holdClient();
    const bool apart = state.range(0) == 1;
    const int RaysPerTick = 57;
    BareTick bare(f.world.urg->body(), apart);
    double hits = 0;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<dGeomID> rays;
      for (int i = 0; i < RaysPerTick; ++i) {
        const double angle = (i * 19 - 540) * TwoPi / 1440;
        const dReal* lower = dBodyGetPosition(bare.sensor);
        const dReal* top = dBodyGetPosition(bare.upper);
        dGeomID ray = dCreateRay(apart ? nullptr : bare.space, 30.0);
        dGeomRaySet(ray, (lower[0] + top[0]) / 2, (lower[1] + top[1]) / 2, (lower[2] + top[2]) / 2,
                    std::cos(angle), std::sin(angle), 0);
        bare.rays[ray] = 1;
        rays.push_back(ray);
      }
      state.ResumeTiming();
      dSpaceCollide(bare.space, &bare, BareTick::nearCallback);
      if (apart) {
        for (dGeomID ray : rays) {
          dSpaceCollide2(ray, reinterpret_cast<dGeomID>(bare.space), &bare, BareTick::nearCallback);
        }
      }
      state.PauseTiming();
      for (const auto& ray : bare.rays) {
        hits += ray.second;
        dGeomDestroy(ray.first);
      }
      bare.rays.clear();
      dJointGroupEmpty(bare.contacts);
      state.ResumeTiming();
    }
    state.counters["hits_mm"] = hits / state.iterations();
    state.counters["time_per_ray"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * RaysPerTick,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    f.releaseClient();
  }

  BENCHMARK(BM_Simulation)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
  BENCHMARK(BM_RayPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
}

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  endClient();
  return 0;
}
