// The program thread: where it finds the settings script, the order script -> registry ->
// program -> end line, and the end line of each run mode.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include "OutputCapture.h"
#include "TempDir.h"
#include "monitor/MonitorModeManager.h"
#include "simulator/ModelRegistry.h"
#include "simulator/SimulationScheduler.h"
#include "simulator/gui/SimulationMain.h"

using tolm::SimulationMain;

namespace
{
  const int ThreadTimeoutMsec = 20000;

  void writeFile(const std::string& path, const std::string& text)
  {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  struct ScriptCase
  {
    const char* name;
    bool local;
    bool inHome;
    bool homeSet;
    const char* expected;  // relative to the test directory; "" for none
  };

  void PrintTo(const ScriptCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class ScriptLookup : public ::testing::TestWithParam<ScriptCase>
  {
  };

  TEST_P(ScriptLookup, PrefersTheWorkingDirectoryThenTheHomeFolder)
  {
    const ScriptCase& c = GetParam();
    tolm_test::TempDir dir;
    std::filesystem::create_directories("home");
    if (c.local) {
      writeFile(dir.file("simulation_settings.lua"), "-- local\n");
    }
    if (c.inHome) {
      writeFile(dir.file("home/.tolmrc/simulation_settings.lua"), "-- home\n");
    }
    if (c.homeSet) {
      setenv("HOME", dir.file("home").c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::string expected = c.expected;
    if (expected == "home") {
      expected = dir.file("home/.tolmrc/simulation_settings.lua");
    }
    EXPECT_EQ(SimulationMain::settingsScript(), expected);
  }

  INSTANTIATE_TEST_SUITE_P(
      SimulationMain, ScriptLookup,
      ::testing::Values(ScriptCase{"local_over_home", true, true, true, "./simulation_settings.lua"},
                        ScriptCase{"home_only", false, true, true, "home"},
                        ScriptCase{"neither", false, false, true, ""},
                        // Without HOME the "~" stays and names no folder here.
                        ScriptCase{"home_unset", false, true, false, ""},
                        ScriptCase{"home_unset_local", true, true, false, "./simulation_settings.lua"}),
      [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

  TEST(SimulationMain, HomeUnsetFindsAFolderLiterallyNamedTilde)
  {
    tolm_test::TempDir dir;
    unsetenv("HOME");
    writeFile(dir.file("~/.tolmrc/simulation_settings.lua"), "-- tilde\n");
    EXPECT_EQ(SimulationMain::settingsScript(), "~/.tolmrc/simulation_settings.lua");
  }

  // What the program saw when it was called.
  std::atomic<int> calls{0};
  std::atomic<bool> scriptHadRun{false};
  std::atomic<bool> registryEmpty{false};
  std::atomic<int> argcSeen{0};

  int recordingProgram(int argc, char**)
  {
    calls++;
    argcSeen = argc;
    scriptHadRun = std::filesystem::exists("script_ran.txt");
    tolm::SimulationScheduler scheduler;
    scheduler.lock();
    registryEmpty = tolm::ModelRegistry().isEmpty();
    scheduler.unlock();
    return 7;
  }

  // The command line the threads get: the program's name only (argc 1).
  char** programArgv()
  {
    static char name[] = "tolm";
    static char* argv[] = {name, nullptr};
    return argv;
  }

  // Runs the thread to its end with standard error captured; the captured text.
  std::string runThread(tolm::ProgramMain program)
  {
    tolm_test::OutputCapture err(2, "thread_stderr.txt");
    SimulationMain thread(program, 1, programArgv());
    thread.start();
    EXPECT_TRUE(thread.wait(QDeadlineTimer(ThreadTimeoutMsec)));
    return err.text();
  }

  // The script runs before simulated time starts (ticks is 0 in it) and before the program;
  // its box stays in the registry in Simulation; the result of the program is ignored.
  TEST(SimulationMain, RunsTheScriptThenTheProgramThenWritesTheEndLine)
  {
    tolm_test::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    tolm::MonitorModeManager::object()->setMode(tolm::Simulation);
    writeFile(dir.file("simulation_settings.lua"),
              "local f = io.open('script_ran.txt', 'w')\n"
              "f:write(tostring(ticks()))\n"
              "f:close()\n"
              "box = Box(100, 100, 100, 1)\n");
    const std::string err = runThread(recordingProgram);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(argcSeen, 1);
    EXPECT_TRUE(scriptHadRun);
    EXPECT_FALSE(registryEmpty);
    EXPECT_EQ(tolm_test::fileText("script_ran.txt"), "0");
    EXPECT_EQ(err, "simulation end.\n");
    EXPECT_TRUE(tolm::SimulationScheduler().isTerminating());
  }

  // In Monitoring and Playback only the program's markers are shown: the script's bodies are
  // taken out of the registry before the program starts.
  struct ModeCase
  {
    const char* name;
    int mode;
    const char* endLine;
    bool registryEmpty;
  };

  void PrintTo(const ModeCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class ModeRun : public ::testing::TestWithParam<ModeCase>
  {
  };

  TEST_P(ModeRun, ClearsTheRegistryByModeAndNamesTheMode)
  {
    const ModeCase& c = GetParam();
    tolm_test::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    tolm::MonitorModeManager::object()->setMode(c.mode);
    writeFile(dir.file("simulation_settings.lua"), "box = Box(100, 100, 100, 1)\n");
    const std::string err = runThread(recordingProgram);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(registryEmpty, c.registryEmpty);
    EXPECT_EQ(err, c.endLine);
  }

  INSTANTIATE_TEST_SUITE_P(
      SimulationMain, ModeRun,
      ::testing::Values(ModeCase{"simulation", tolm::Simulation, "simulation end.\n", false},
                        ModeCase{"monitoring", tolm::Monitoring, "monitoring end.\n", true},
                        ModeCase{"playback", tolm::Playback, "playback end.\n", true},
                        // A mode without a name (not a window run's) gives the bare end.
                        ModeCase{"recording", tolm::Recording, " end.\n", false}),
      [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

  // Without a script the message is logged, the world stays empty and the program still runs.
  TEST(SimulationMain, WithoutAScriptLogsItAndStillRunsTheProgram)
  {
    tolm_test::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    tolm::MonitorModeManager::object()->setMode(tolm::Simulation);
    const std::string err = runThread(recordingProgram);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(registryEmpty);
    EXPECT_EQ(err, "no simulation_settings.lua file.\nsimulation end.\n");
    EXPECT_EQ(tolm_test::fileText("error_log.txt"), "no simulation_settings.lua file.\n");
  }

  // A script error is the Lua host's to report; the program runs all the same.
  TEST(SimulationMain, AScriptErrorDoesNotStopTheProgram)
  {
    tolm_test::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    tolm::MonitorModeManager::object()->setMode(tolm::Simulation);
    writeFile(dir.file("simulation_settings.lua"), "this is not lua\n");
    const std::string err = runThread(recordingProgram);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(err.find("error: "), std::string::npos) << err;
    EXPECT_NE(err.find("simulation end.\n"), std::string::npos) << err;
  }
  // Told to wait for the window, the thread runs the script at once but starts simulated time
  // and the program only once the window is built.
  TEST(SimulationMain, TimeAndTheProgramWaitForTheWindowTheScriptDoesNot)
  {
    tolm_test::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    tolm::MonitorModeManager::object()->setMode(tolm::Simulation);
    writeFile(dir.file("simulation_settings.lua"),
              "local f = io.open('script_ran.txt', 'w')\n"
              "f:close()\n");
    tolm_test::OutputCapture err(2, "thread_stderr.txt");
    SimulationMain thread(recordingProgram, 1, programArgv());
    thread.waitForWindow();
    thread.start();
    for (int i = 0; i < 500 && !std::filesystem::exists("script_ran.txt"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists("script_ran.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(tolm::SimulationScheduler().now(), 0);
    EXPECT_TRUE(thread.isRunning());

    thread.windowBuilt();
    EXPECT_TRUE(thread.wait(QDeadlineTimer(ThreadTimeoutMsec)));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(scriptHadRun);
    EXPECT_EQ(err.text(), "simulation end.\n");
  }
  std::atomic<bool> returning{false};

  int returnAtOnce(int, char**)
  {
    returning = true;
    return 0;
  }

  // A close may come while the thread is past its program, in Qt's own end of the thread,
  // whose destructors reach cancellation points: the stop must not be acted on there (an unwind
  // out of a destructor aborts the process). Stops are sent from the program's return on.
  TEST(SimulationMain, AStopAfterTheProgramReturnedDoesNotEndTheThreadInQtsEnd)
  {
    tolm_test::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    tolm::MonitorModeManager::object()->setMode(tolm::Simulation);
    tolm_test::OutputCapture err(2, "thread_stderr.txt");
    for (int round = 0; round < 30; ++round) {
      returning = false;
      SimulationMain thread(returnAtOnce, 1, programArgv());
      thread.start();
      while (!returning && !thread.isFinished()) {
        std::this_thread::yield();
      }
      while (!thread.isFinished()) {
        thread.terminate();
      }
      EXPECT_TRUE(thread.wait(QDeadlineTimer(ThreadTimeoutMsec)));
    }
  }
}
