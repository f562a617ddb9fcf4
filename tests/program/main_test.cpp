// The process entry, run as a child process: which run it chooses (direct or window), what it
// announces, what it records and its exit code. Window runs find no settings script and no
// devices, so the robot program returns at once; a test aid closes the window then.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include "ExecutableRun.h"
#include "TempDir.h"

namespace
{
  const int ChildTimeoutSeconds = 60;

  bool hasDisplay()
  {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
  }

  std::vector<std::string> logFiles()
  {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
      if (entry.path().extension() == ".log") {
        found.push_back(entry.path().filename().string());
      }
    }
    return found;
  }

  // A private home, settings folder and runtime folder inside the test's directory.
  std::map<std::string, std::string> childEnvironment(const tolm_test::TempDir& dir, bool display)
  {
    std::map<std::string, std::string> env = tolm_test::windowRunEnvironment(dir.path());
    env["TOLM_TEST_CLOSE_AT_END"] = "1";
    if (!display) {
      // Without a display a Qt application could not start: a run that needs none proves
      // that no window was built.
      env["DISPLAY"] = "";
      env["WAYLAND_DISPLAY"] = "";
      env["QT_QPA_PLATFORM"] = "";
    }
    return env;
  }

  struct DirectCase
  {
    const char* name;
    std::vector<std::string> args;
    bool markerFile;
    int exitCode;
    const char* stdoutStart;
    bool logsWritten;
  };

  void PrintTo(const DirectCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class DirectRun : public ::testing::TestWithParam<DirectCase>
  {
  };

  // Direct runs, help and version: no window and nothing from main on standard error.
  TEST_P(DirectRun, ChoosesNoWindowAndExitsWithTheProgramsResult)
  {
    const DirectCase& c = GetParam();
    tolm_test::TempDir dir;
    if (c.markerFile) {
      std::ofstream("simulation_only.txt") << "\n";
    }
    const tolm_test::ExecutableResult r =
        tolm_test::runExecutable(TOLM_EXECUTABLE, c.args, childEnvironment(dir, false), ChildTimeoutSeconds);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.stdoutStart, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(!logFiles().empty(), c.logsWritten);
  }

  const char* const HelpText = "help message: not implemented.\n";
  const char* const VersionText = "version message: not implemented.\n";

  INSTANTIATE_TEST_SUITE_P(
      ProcessEntry, DirectRun,
      ::testing::Values(
          // No option, no marker: None, the real (absent) drive fails to connect.
          DirectCase{"none", {}, false, 1, "mTuvakDrive::connect: ", false},
          DirectCase{"recording", {"-r"}, false, 1, "mTuvakDrive::connect: ", true},
          // The marker file chooses simulation only when no mode option is given.
          DirectCase{"marker_with_recording", {"-r"}, true, 1, "mTuvakDrive::connect: ", true},
          DirectCase{"help_after_simulation", {"-s", "-h"}, false, 0, HelpText, false},
          DirectCase{"help_after_modes", {"-r", "-m", "-p", "--help"}, false, 0, HelpText, false},
          DirectCase{"help_with_marker", {"-h"}, true, 0, HelpText, false},
          DirectCase{"version_after_simulation", {"-s", "-v"}, false, 0, VersionText, false},
          DirectCase{"long_version", {"--version"}, false, 0, VersionText, false}),
      [](const ::testing::TestParamInfo<DirectCase>& info) { return std::string(info.param.name); });

  struct WindowCase
  {
    const char* name;
    std::vector<std::string> args;
    bool markerFile;
    const char* announcement;
    const char* endLine;
  };

  void PrintTo(const WindowCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class WindowRun : public ::testing::TestWithParam<WindowCase>
  {
  };

  // Window runs: the announcement comes first, the program thread's end line later, nothing
  // is recorded, and the exit code is the event loop's (0).
  TEST_P(WindowRun, AnnouncesTheModeAndRunsTheProgramInTheWindow)
  {
    if (!hasDisplay()) {
      GTEST_SKIP() << "no DISPLAY: the window run needs an X server (e.g. Xvfb)";
    }
    const WindowCase& c = GetParam();
    tolm_test::TempDir dir;
    if (c.markerFile) {
      std::ofstream("simulation_only.txt") << "\n";
    }
    const tolm_test::ExecutableResult r =
        tolm_test::runExecutable(TOLM_EXECUTABLE, c.args, childEnvironment(dir, true), ChildTimeoutSeconds);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.rfind(c.announcement, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("no simulation_settings.lua file.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.endLine), std::string::npos) << r.err;
    EXPECT_TRUE(logFiles().empty());
  }

  INSTANTIATE_TEST_SUITE_P(
      ProcessEntry, WindowRun,
      ::testing::Values(
          WindowCase{"simulation", {"-s"}, false, "simulation.\n", "\nsimulation end.\n"},
          WindowCase{"marker_file", {}, true, "simulation.\n", "\nsimulation end.\n"},
          // The simulation flag wins over any mode option; nothing is recorded.
          WindowCase{"recording_and_simulation", {"-r", "-s"}, false, "simulation.\n",
                     "\nsimulation end.\n"},
          WindowCase{"monitoring_and_simulation", {"-s", "-m"}, false, "simulation.\n",
                     "\nsimulation end.\n"},
          WindowCase{"monitoring", {"-m"}, false, "monitoring.\n", "\nmonitoring end.\n"},
          WindowCase{"playback", {"--playback"}, false, "playback.\n", "\nplayback end.\n"}),
      [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

  // The run script's aid without a display: the window closes itself when the program returns,
  // and the process ends with the program's result (1 here: no simulated device to connect),
  // not the event loop's 0.
  TEST(ProcessEntryExitAtEnd, EndsWithTheProgramsResult)
  {
    if (!hasDisplay()) {
      GTEST_SKIP() << "no DISPLAY: the window run needs an X server (e.g. Xvfb)";
    }
    tolm_test::TempDir dir;
    std::map<std::string, std::string> env = childEnvironment(dir, true);
    env.erase("TOLM_TEST_CLOSE_AT_END");
    env["TOLM_EXIT_AT_END"] = "1";
    const tolm_test::ExecutableResult r =
        tolm_test::runExecutable(TOLM_EXECUTABLE, {"-s"}, env, ChildTimeoutSeconds);
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out.rfind("mTuvakDrive::connect: ", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("\nsimulation end.\n"), std::string::npos) << r.err;
  }

  // The runner of these tests gives up on a child that overruns (a window run hung in a bus
  // starter it forked, say): nothing the child started is left running after it.
  TEST(ChildRunGivenUp, EndsTheProcessesTheChildStarted)
  {
    tolm_test::TempDir dir;
    const tolm_test::ExecutableResult r = tolm_test::runExecutable(
        "/bin/sh", {"-c", "sleep 300 & echo $! > started.pid; wait"}, {}, 1);
    ASSERT_TRUE(r.timedOut);
    const std::string started = tolm_test::fileText("started.pid");
    ASSERT_FALSE(started.empty());
    const std::string stat = "/proc/" + std::to_string(std::atoi(started.c_str())) + "/stat";
    // Ended once it is gone or only waits to be reaped.
    const auto ended = [&stat]() {
      const std::string text = tolm_test::fileText(stat);
      const size_t name_end = text.rfind(')');
      return text.empty() || (name_end != std::string::npos && text.compare(name_end, 3, ") Z") == 0);
    };
    for (int i = 0; i < 200 && !ended(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended()) << tolm_test::fileText(stat);
  }
}
