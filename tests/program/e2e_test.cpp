// The whole system on the example world: the executable runs the robot program in the
// simulator ("-s") in a copy of examples/world, sped up, until the route is done.
//
// What the run shows, from standard error alone:
// - the path follower's passes "(x, y, deg), " (the driver's pose estimate at each target) and
//   the example script's test trace "true_pose <ms> <x> <y> <rad>" (the robot body's pose in
//   the physics world every 10 ms, TOLM_TRACE_POSE);
// - the estimate is compared with the true pose sampled just before each pass;
// - the script sets the robot down off the pose its odometry starts from (the first trace
//   line). The simulated odometry follows the body closely (within about 20 mm and 1 degree
//   over the route when no pole can be matched), so the true pose tells what the odometry
//   reads, and the estimate minus that is what the program's corrections have added: only
//   heading corrections move its heading part, only position corrections its x and y.
//
// Test aids of the window: TOLM_TEST_FASTER (time runs 2x), TOLM_TEST_CLOSE_AT_END and
// TOLM_TEST_SCREENSHOT (the window as a PNG beside the test executable, screenshots/); for the
// runs whose time is held, TOLM_TEST_PAUSE and TOLM_EXIT_AT_END (the program's result).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include "ExecutableRun.h"
#include "TempDir.h"

namespace
{
  const int ChildTimeoutSeconds = 105;
  const double Pi = 3.14159265358979323846;

  // The bound on the estimate's error at every pass of the route.
  const double MaxPositionErrorMm = 100.0;
  const double MaxHeadingErrorDeg = 2.5;
  // What the corrections must have added at least once (with no pole matched these stay
  // below about 20 mm and 1 degree).
  const double MinPositionCorrectionMm = 40.0;
  const double MinHeadingCorrectionDeg = 1.5;

  struct TruePose
  {
    int ms;
    double x;
    double y;
    double heading;  // radians
  };

  struct Pass
  {
    TruePose truth;
    int x;
    int y;
    int deg;  // the estimate's heading, whole degrees truncated toward zero
  };

  double wrapDeg(double d)
  {
    while (d > 180.0) {
      d -= 360.0;
    }
    while (d <= -180.0) {
      d += 360.0;
    }
    return d;
  }

  std::string executableDir()
  {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
      return ".";
    }
    path[n] = '\0';
    return std::filesystem::path(path).parent_path().string();
  }

  TEST(EndToEnd, ExampleWorldRouteIsDrivenWithPoseCorrections)
  {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      GTEST_SKIP() << "no DISPLAY: the window run needs an X server (e.g. Xvfb)";
    }
    tolm_test::TempDir dir;
    for (const char* name : {"simulation_settings.lua", "run_path.txt", "poles.txt"}) {
      std::filesystem::copy_file(std::string(TOLM_EXAMPLE_DIR) + "/" + name, name);
    }
    const std::string shots = executableDir() + "/screenshots";
    std::filesystem::create_directories(shots);
    const std::string screenshot = shots + "/example_world.png";
    std::filesystem::remove(screenshot);

    std::map<std::string, std::string> env = tolm_test::windowRunEnvironment(dir.path());
    env["TOLM_TEST_FASTER"] = "1";
    env["TOLM_TRACE_POSE"] = "1";
    env["TOLM_TEST_CLOSE_AT_END"] = "1";
    env["TOLM_TEST_SCREENSHOT"] = screenshot;
    const tolm_test::ExecutableResult r =
        tolm_test::runExecutable(TOLM_EXECUTABLE, {"-s"}, env, ChildTimeoutSeconds);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut) << "the route took longer than " << ChildTimeoutSeconds << " s";
    ASSERT_EQ(r.signal, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    EXPECT_EQ(r.exitCode, 0);
    std::printf("run took %.1f s\n", r.seconds);

    // Both devices connected (a failed connect prints on standard output), the program ran
    // to its end and the window closed.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("simulation.\n", 0), 0u);
    ASSERT_NE(r.err.find("simulation end.\n"), std::string::npos);
    // Lua errors are logged as "error: ...", a device without a port as "... fail assign port."
    EXPECT_EQ(r.err.find("error: "), std::string::npos) << "script error";
    EXPECT_EQ(r.err.find("fail assign port"), std::string::npos) << "device without a port";

    // The stream in order: trace lines from the worker, passes from the program thread.
    const std::regex token(
        R"(true_pose (\d+) (-?\d+) (-?\d+) (-?[0-9.]+)\n|\((-?\d+), (-?\d+), (-?\d+)\), )");
    std::vector<TruePose> trace;
    std::vector<Pass> passes;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), token);
         it != std::sregex_iterator(); ++it) {
      const std::smatch& m = *it;
      if (m[1].matched) {
        trace.push_back(TruePose{std::stoi(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4])});
      } else if (!trace.empty()) {
        passes.push_back(Pass{trace.back(), std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[7])});
      }
    }
    ASSERT_FALSE(trace.empty()) << "no true_pose trace";
    ASSERT_EQ(trace.front().ms, 0);

    // Three laps of four corners: one pass per segment of the route.
    ASSERT_EQ(passes.size(), 12u) << "the route was not completed";

    // Where the odometry starts, in the world: the body's pose before time starts.
    const TruePose start = trace.front();
    const double c = std::cos(-start.heading);
    const double s = std::sin(-start.heading);

    double worstPosition = 0.0;
    double worstHeading = 0.0;
    double largestPositionCorrection = 0.0;
    double largestHeadingCorrection = -180.0;
    for (const Pass& p : passes) {
      const double dx = p.x - p.truth.x;
      const double dy = p.y - p.truth.y;
      const double positionError = std::hypot(dx, dy);
      // The estimate's heading lies in [deg, deg + 1) for deg >= 0, in (deg - 1, deg] below.
      const double low = p.deg >= 0 ? p.deg : p.deg - 1.0;
      const double trueDeg = p.truth.heading * 180.0 / Pi;
      const double errLow = wrapDeg(low - trueDeg);
      const double errHigh = errLow + 1.0;
      const double headingError = std::max(std::fabs(errLow), std::fabs(errHigh));

      // What the odometry reads now: the true pose taken back into the odometry's frame.
      const double ox = c * (p.truth.x - start.x) - s * (p.truth.y - start.y);
      const double oy = s * (p.truth.x - start.x) + c * (p.truth.y - start.y);
      const double positionCorrection = std::hypot(p.x - ox, p.y - oy);
      // The smallest heading the corrections can have added, given the truncated degrees.
      const double headingCorrection = std::fabs(errLow + (start.heading * 180.0 / Pi) + 0.5) - 0.5;

      std::printf("t=%6d ms  estimate (%5d, %5d, %4d deg)  true (%6.0f, %6.0f, %6.1f deg)  "
                  "error %5.1f mm, <= %.1f deg  corrections (%4.0f, %4.0f) mm, >= %.1f deg\n",
                  p.truth.ms, p.x, p.y, p.deg, p.truth.x, p.truth.y, trueDeg, positionError,
                  headingError, p.x - ox, p.y - oy, headingCorrection);
      worstPosition = std::max(worstPosition, positionError);
      worstHeading = std::max(worstHeading, headingError);
      largestPositionCorrection = std::max(largestPositionCorrection, positionCorrection);
      largestHeadingCorrection = std::max(largestHeadingCorrection, headingCorrection);
    }
    std::printf("largest error of the estimate: %.1f mm and %.1f deg (bound %.0f mm, %.1f deg)\n",
                worstPosition, worstHeading, MaxPositionErrorMm, MaxHeadingErrorDeg);
    std::printf("largest corrections added: %.1f mm, at least %.1f deg\n",
                largestPositionCorrection, largestHeadingCorrection);

    EXPECT_LE(worstPosition, MaxPositionErrorMm);
    EXPECT_LE(worstHeading, MaxHeadingErrorDeg);
    EXPECT_GE(largestPositionCorrection, MinPositionCorrectionMm) << "no position correction seen";
    EXPECT_GE(largestHeadingCorrection, MinHeadingCorrectionDeg) << "no heading correction seen";

    // The window as it was when the program returned, kept for a look.
    EXPECT_TRUE(std::filesystem::exists(screenshot));
    if (std::filesystem::exists(screenshot)) {
      EXPECT_GT(std::filesystem::file_size(screenshot), 1000u);
      std::printf("screenshot: %s\n", screenshot.c_str());
    }
  }

  // Simulated time held by the time controls for seconds of real time while the robot program
  // runs. The simulated devices answer only as simulated time moves, so the program must wait
  // through each hold and then drive its route to the end.
  struct HoldCase
  {
    const char* name;
    const char* holds;     // TOLM_TEST_PAUSE
    const char* held;      // what the window writes at each hold, and at each release
    const char* released;
    int count;
  };

  long matches(const std::string& text, const std::regex& what)
  {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), what), std::sregex_iterator());
  }

  // The runs go side by side, each in a folder of its own, at 16 times real time, so that
  // together they take about as long as the longest hold and its route.
  TEST(EndToEnd, RunsPausedOrSlowedForSecondsWaitAndCompleteTheirRoute)
  {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      GTEST_SKIP() << "no DISPLAY: the window run needs an X server (e.g. Xvfb)";
    }
    const int Faster = 4;
    const HoldCase cases[] = {
      {"paused for 3 s", "5000:3000", "test pause at ", "test play at ", 1},
      {"paused for 10 s, then for 2 s", "3000:10000,20000:2000", "test pause at ", "test play at ", 2},
      // From 16 times real time, ten presses of "slower" give 1/64 of it.
      {"at 1/64 speed for 5 s", "8000:5000:10", "test slower at ", "test faster at ", 1},
    };
    tolm_test::TempDir dir;
    std::vector<std::pair<const HoldCase*, tolm_test::RunningExecutable>> runs;
    for (const HoldCase& c : cases) {
      const std::string folder = dir.file(std::to_string(runs.size()));
      std::filesystem::create_directories(folder);
      for (const char* name : {"simulation_settings.lua", "run_path.txt", "poles.txt"}) {
        std::filesystem::copy_file(std::string(TOLM_EXAMPLE_DIR) + "/" + name, folder + "/" + name);
      }
      std::map<std::string, std::string> env = tolm_test::windowRunEnvironment(folder);
      env["TOLM_TEST_FASTER"] = std::to_string(Faster);
      env["TOLM_TEST_PAUSE"] = c.holds;
      env["TOLM_EXIT_AT_END"] = "1";
      // The child works in the folder it was started in.
      std::filesystem::current_path(folder);
      runs.emplace_back(&c, tolm_test::startExecutable(TOLM_EXECUTABLE, {"-s"}, env,
                                                       folder + "/child_stdout.txt",
                                                       folder + "/child_stderr.txt"));
      std::filesystem::current_path(dir.path());
    }
    // No check ends the test early: every child is waited for.
    for (const auto& run : runs) {
      const HoldCase& c = *run.first;
      SCOPED_TRACE(c.name);
      const tolm_test::ExecutableResult r = tolm_test::finishExecutable(run.second, ChildTimeoutSeconds);
      const std::string tail = r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
      EXPECT_TRUE(r.started);
      EXPECT_FALSE(r.timedOut) << tail;
      EXPECT_EQ(r.signal, 0) << tail;
      EXPECT_EQ(r.exitCode, 0) << "the program's result\n" << tail;
      EXPECT_EQ(r.out, "");

      // Every hold came while the program ran, and it went on to the end of its route.
      EXPECT_EQ(matches(r.err, std::regex(c.held)), c.count) << tail;
      EXPECT_EQ(matches(r.err, std::regex(c.released)), c.count) << tail;
      const size_t released = r.err.rfind(c.released);
      const size_t end = r.err.find("simulation end.\n");
      EXPECT_NE(released, std::string::npos) << tail;
      EXPECT_NE(end, std::string::npos) << tail;
      EXPECT_LT(released, end) << tail;
      EXPECT_EQ(matches(r.err, std::regex(R"(\((-?\d+), (-?\d+), (-?\d+)\), )")), 12)
          << "the route was not completed\n" << tail;
    }
  }
}
