// CPU cost of the robot program's per-cycle work on one scan: splitting the scan into groups,
// detecting and fitting poles, matching them with the known poles and the pose correction
// (correctPose, on a drive driver without a link, so only its arithmetic counts). The scan is
// a UTM-30LX scan (1081 steps, 0.25 degree apart) computed from a room of 10 x 8 m with four
// poles of 100 mm radius, with +-10 mm of noise; two of the poles seen are known, so every
// cycle matches two and computes a correction. Target: under 100 us a cycle.

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>
#include "drive/TuvakDrive.h"
#include "geometry/Angle.h"
#include "geometry/Position.h"
#include "program/Pole.h"
#include "program/PoleDetection.h"
#include "program/robotMain.h"
#include "range_finder/RangeFinder.h"

namespace
{
  using tolm::long32;
  const double Pi = 3.141592653589793;
  const double TargetNs = 100000.0;

  // The UTM-30LX as the pole code sees it: its limits and the direction of each step.
  class Utm30lx : public tolm::RangeFinder
  {
  public:
    const char* what() override { return "no error."; }
    bool connect(const char*, long32) override { return true; }
    void disconnect() override {}
    bool isConnected() override { return true; }
    void setConnection(tolm::Connection*) override {}
    tolm::Connection* connection() override { return nullptr; }
    int scanMsec() const override { return 25; }
    long32 minDistance() const override { return 23; }
    long32 maxDistance() const override { return 60000; }
    int maxScanLines() const override { return 1081; }
    void setCaptureTimes(unsigned) override {}
    void setCaptureRange(int, int) override {}
    void requestData() override {}
    bool receiveData(std::vector<long32>&, long32*) override { return true; }
    int rad2index(double radian) const override
    {
      return static_cast<int>(std::lround(radian * 1440 / (2 * Pi))) + 540;
    }
    double index2rad(int index) const override { return (index - 540) * 2 * Pi / 1440; }
  };

  struct Circle
  {
    double x, y, r;
  };

  // Nearest hit of a ray from the origin along (c, s) with the room's walls and the poles, mm.
  double castRay(double c, double s, const std::vector<Circle>& poles)
  {
    const double HalfX = 5000;
    const double HalfY = 4000;
    double best = 1e9;
    if (c > 1e-12) best = std::min(best, HalfX / c);
    if (c < -1e-12) best = std::min(best, -HalfX / c);
    if (s > 1e-12) best = std::min(best, HalfY / s);
    if (s < -1e-12) best = std::min(best, -HalfY / s);
    for (const Circle& p : poles) {
      // |t (c, s) - p| = r: t^2 - 2 t (c px + s py) + |p|^2 - r^2 = 0
      const double b = c * p.x + s * p.y;
      const double disc = b * b - (p.x * p.x + p.y * p.y - p.r * p.r);
      if (disc >= 0) {
        const double t = b - std::sqrt(disc);
        if (t > 0) best = std::min(best, t);
      }
    }
    return best;
  }

  struct Cycle
  {
    Utm30lx sensor;
    std::vector<long32> scan;
    std::vector<tolm::Pole> known;
    tolm::Position<long32> pose;

    Cycle() : pose(0, 0, tolm::deg(0))
    {
      const std::vector<Circle> poles = {
        {2000, 1000, 100}, {1500, -1500, 100}, {-2000, 500, 100}, {3000, -300, 100}};
      std::uint32_t seed = 12345;
      scan.resize(1081);
      for (int i = 0; i < 1081; ++i) {
        const double a = sensor.index2rad(i);
        seed = seed * 1103515245u + 12345u;
        const double noise = static_cast<double>((seed >> 16) % 21) - 10.0;
        scan[i] = static_cast<long32>(castRay(std::cos(a), std::sin(a), poles) + noise);
      }
      // Three poles lie in the field of view (the fourth stands behind the sensor); two are
      // known, some 30 mm off as a pose error would make them, and one more known pole stands
      // where nothing is seen.
      known = {tolm::Pole(2030, 980, 300), tolm::Pole(1480, -1520, 300), tolm::Pole(0, 3500, 300)};
    }
  };

  // One cycle's pole work as the robot program does it; returns how many poles were matched.
  // The correction goes to a drive driver without a link: adjustPosition only moves its own
  // origin offset, so nothing but the arithmetic is timed.
  int runCycle(const Cycle& cycle, tolm::Running& drive)
  {
    std::vector<tolm::Point<long32>> groups;
    std::vector<tolm::Pole> detected;
    tolm::splitScanGroups(groups, cycle.sensor, cycle.scan, 100);
    tolm::detectPoles(detected, cycle.sensor, cycle.scan, groups, cycle.pose, 400, -1, -1);
    if (detected.size() < 2) {
      return 0;
    }
    std::map<int, int> matches;
    tolm::matchPoles(matches, cycle.known, detected);
    tolm::correctPose(drive, cycle.known, detected, matches);
    return static_cast<int>(matches.size());
  }

  void BM_RobotCycle(benchmark::State& state)
  {
    const Cycle cycle;
    tolm::TuvakDrive drive;
    if (runCycle(cycle, drive) != 2) {
      state.SkipWithError("the scan does not give exactly two matched poles");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      const int matched = runCycle(cycle, drive);
      benchmark::DoNotOptimize(matched);
    }
    const double ns = std::chrono::duration<double, std::nano>(
                        std::chrono::steady_clock::now() - start).count();
    std::vector<tolm::Point<long32>> groups;
    std::vector<tolm::Pole> detected;
    tolm::splitScanGroups(groups, cycle.sensor, cycle.scan, 100);
    tolm::detectPoles(detected, cycle.sensor, cycle.scan, groups, cycle.pose, 400, -1, -1);
    state.counters["groups"] = static_cast<double>(groups.size());
    state.counters["poles"] = static_cast<double>(detected.size());
    // Share of the 100 us budget that one cycle takes (below 1 meets the target).
    state.counters["of_budget"] = ns / static_cast<double>(state.iterations()) / TargetNs;
  }
  BENCHMARK(BM_RobotCycle)->Unit(benchmark::kMicrosecond);

  // The split alone: the only pass over all 1081 readings.
  void BM_SplitScanGroups(benchmark::State& state)
  {
    const Cycle cycle;
    std::vector<tolm::Point<long32>> groups;
    for (auto _ : state) {
      groups.clear();
      tolm::splitScanGroups(groups, cycle.sensor, cycle.scan, 100);
      benchmark::DoNotOptimize(groups.data());
    }
  }
  BENCHMARK(BM_SplitScanGroups)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_MAIN();
