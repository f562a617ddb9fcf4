// Closing the simulator window as its user does, while a robot program of a given kind runs:
// a window manager's WM_DELETE_WINDOW reaches the window of a child process, and the process
// must then end by itself, with the event loop's result (0) and no signal, in bounded time.
// Each kind is closed several times at different moments of its loop.
//
// The robot program itself runs in the tolm executable on the example world; the other kinds
// run in this test executable, started again as a child (TOLM_CLOSE_CHILD) that builds the
// window around the kind's program as the process entry does.

#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include "ExecutableRun.h"
#include "TempDir.h"
#include "WindowManagerClose.h"
#include "geometry/Coordinate.h"
#include "simulator/MarkerDrawer.h"
#include "simulator/gui/SimulationWindow.h"
#include "system/ConditionVariable.h"
#include "system/Lock.h"
#include "system/log_printf.h"
#include "system/realTicks.h"
#include "system/system_delay.h"
#include "system/Thread.h"

namespace
{
  const int RunsPerKind = 5;
  // From the child's start: a child still there then is a hang.
  const int HardLimitSeconds = 25;
  // From the close to the end of the process. A program thread that the close cannot end is
  // given up after about 3 s.
  const double CloseSeconds = 1.5;
  const double GivenUpCloseSeconds = 6.0;

  std::atomic<bool> announced{false};

  // Tells the test, once, that the program has been through its loop.
  void announce()
  {
    if (!announced.exchange(true)) {
      std::fputs("running\n", stderr);
    }
  }

  void redrawSpot(tolm::MarkerDrawer& drawer)
  {
    drawer.remove("spot");
    drawer.addPoint("spot", tolm::Point<tolm::long32>(0, 0), tolm::Color{1, 0, 0, 1}, 100, 10);
  }

  int returnsAtOnce(int, char**)
  {
    return 0;
  }

  int sleepsInDelay(int, char**)
  {
    for (;;) {
      announce();
      tolm::delay(10);
    }
  }

  // Redraws its marker in a loop, doing inSection's work inside the marker section, then sleeps
  // sleepMsec of simulated time (none when negative).
  int redrawInALoop(void (*inSection)(), int sleepMsec)
  {
    tolm::MarkerDrawer drawer;
    for (;;) {
      drawer.lock();
      inSection();
      redrawSpot(drawer);
      drawer.unlock();
      announce();
      if (sleepMsec >= 0) {
        tolm::delay(sleepMsec);
      }
    }
  }

  // 200 ms with no cancellation point.
  int holdsTheMarkerLock(int, char**)
  {
    return redrawInALoop(
        []() {
          const int until = tolm::realTicks() + 200;
          while (tolm::realTicks() < until) {
          }
        },
        1);
  }

  int printsInItsMarkerSection(int, char**)
  {
    return redrawInALoop([]() { std::fputc('x', stderr); }, 10);
  }

  int usesFilesInItsMarkerSection(int, char**)
  {
    return redrawInALoop(
        []() {
          if (std::FILE* out = std::fopen("section.txt", "w")) {
            std::fputs("spot\n", out);
            std::fclose(out);
          }
          if (std::FILE* in = std::fopen("section.txt", "r")) {
            char line[16];
            (void)std::fgets(line, sizeof line, in);
            std::fclose(in);
          }
        },
        10);
  }

  // After its first pass: no wait, sleep or I/O.
  int redrawsWithoutWaiting(int, char**)
  {
    return redrawInALoop([]() {}, -1);
  }

  // Leaves its marker section through a scope guard, whose destructor lets go of the lock.
  class MarkerSection
  {
  public:
    explicit MarkerSection(tolm::MarkerDrawer& drawer) : drawer_(drawer) { drawer_.lock(); }
    ~MarkerSection() { drawer_.unlock(); }
    MarkerSection(const MarkerSection&) = delete;
    MarkerSection& operator=(const MarkerSection&) = delete;

  private:
    tolm::MarkerDrawer& drawer_;
  };

  // Its section takes 5 ms, so that the close often comes while the section is held.
  int leavesItsSectionThroughAGuard(int, char**)
  {
    tolm::MarkerDrawer drawer;
    for (;;) {
      {
        MarkerSection section(drawer);
        const int until = tolm::realTicks() + 5;
        while (tolm::realTicks() < until) {
        }
        redrawSpot(drawer);
      }
      announce();
      tolm::delay(10);
    }
  }

  // Takes a Lock of its own, then the marker lock, and lets go of its own first.
  int releasesItsLocksOutOfOrder(int, char**)
  {
    tolm::Lock own;
    tolm::MarkerDrawer drawer;
    for (;;) {
      own.lock();
      drawer.lock();
      own.unlock();
      redrawSpot(drawer);
      drawer.unlock();
      announce();
      tolm::delay(10);
    }
  }

  // Waits 2 ms with a Lock of its own, inside its marker section: the simulation lock stays
  // held through the wait.
  int waitsWithItsOwnLockInItsMarkerSection(int, char**)
  {
    tolm::Lock own;
    tolm::MarkerDrawer drawer;
    for (;;) {
      own.lock();
      drawer.lock();
      {
        tolm::ConditionVariable condition;
        (void)condition.wait(&own, 2);
      }
      redrawSpot(drawer);
      drawer.unlock();
      own.unlock();
      announce();
      tolm::delay(10);
    }
  }

  // A marker that lives as long as the object: drawn by its constructor, removed by its
  // destructor, each in a marker section of its own.
  class TemporaryMarker
  {
  public:
    explicit TemporaryMarker(tolm::MarkerDrawer& drawer) : drawer_(drawer)
    {
      drawer_.lock();
      drawer_.addPoint("temporary", tolm::Point<tolm::long32>(0, 0), tolm::Color{0, 1, 0, 1},
                       100, 10);
      drawer_.unlock();
    }
    ~TemporaryMarker()
    {
      drawer_.lock();
      drawer_.remove("temporary");
      drawer_.unlock();
    }
    TemporaryMarker(const TemporaryMarker&) = delete;
    TemporaryMarker& operator=(const TemporaryMarker&) = delete;

  private:
    tolm::MarkerDrawer& drawer_;
  };

  void computeFor(int msec)
  {
    const int until = tolm::realTicks() + msec;
    while (tolm::realTicks() < until) {
    }
  }

  // 20 ms of computation while the marker is shown; no other call.
  int showsATemporaryMarker(int, char**)
  {
    tolm::MarkerDrawer drawer;
    for (;;) {
      TemporaryMarker marker(drawer);
      computeFor(20);
      announce();
    }
  }

  // A guarded marker section inside try, every other one left by an exception, all caught by
  // catch (...).
  int catchesEverythingAroundItsSection(int, char**)
  {
    tolm::MarkerDrawer drawer;
    for (int pass = 0;; ++pass) {
      try {
        MarkerSection section(drawer);
        redrawSpot(drawer);
        if (pass % 2 == 0) {
          throw std::runtime_error("redraw failed");
        }
      } catch (...) {
        announce();
      }
      tolm::delay(10);
    }
  }

  // Destructors that print, sleep and use files, between computations.
  class NoisyStep
  {
  public:
    ~NoisyStep()
    {
      std::fputc('.', stderr);
      tolm::delay(1);
      if (std::FILE* out = std::fopen("step.txt", "w")) {
        std::fputs("step\n", out);
        std::fclose(out);
      }
    }
  };

  int destroysNoisySteps(int, char**)
  {
    for (;;) {
      NoisyStep step;
      computeFor(5);
      announce();
    }
  }

  // A Thread of its own that sleeps in a loop, which its owner stops when it is destroyed.
  int sleepsInALoop(void*)
  {
    tolm::delay(5);
    return 0;
  }

  class OwnWorker
  {
  public:
    OwnWorker() : thread_(sleepsInALoop, nullptr) { thread_.run(-1); }
    ~OwnWorker() { thread_.stop(); }
    OwnWorker(const OwnWorker&) = delete;
    OwnWorker& operator=(const OwnWorker&) = delete;

  private:
    tolm::Thread thread_;
  };

  int runsAThreadOfItsOwn(int, char**)
  {
    OwnWorker worker;
    for (;;) {
      announce();
      tolm::delay(10);
    }
  }

  // Works out where its sensor is until simulated time has moved on, polling the clock: no
  // wait, sleep or I/O, so the close cannot end it, and once the close has stopped time it
  // computes for good, on the frame tree of the process.
  int computesWithoutWaiting(int, char**)
  {
    tolm::Coordinate robot;
    tolm::Coordinate sensor;
    sensor.setParent(&robot, tolm::Position<tolm::long32>(100, 0, tolm::deg(0)));
    tolm::logPrintf("computing.\n");
    announce();
    for (;;) {
      const int until = tolm::ticks() + 10;
      while (tolm::ticks() < until) {
        (void)robot.convertFrom(&sensor, tolm::Position<tolm::long32>(10, 0, tolm::deg(0)));
      }
    }
  }

  struct CloseCase
  {
    const char* name;
    // None: the tolm executable runs the robot program on the example world.
    tolm::ProgramMain program;
    // The settings script, or none.
    const char* script;
    // What standard error shows once the program (or the script) runs.
    const char* ready;
    // Whether the close can end the program thread.
    bool endable;
    // What the diagnostic log holds after the exit, or none.
    const char* logged;
    // Takes a Lock of its own back, at the end of a wait, while holding the simulation lock it
    // took under that Lock.
    bool retakesAnOuterLock = false;
    // The window's TOLM_TEST_PAUSE, or none.
    const char* pause = nullptr;
  };

  void PrintTo(const CloseCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  // The window run as the process entry makes it, around the kind's program.
  int runTheWindow(tolm::ProgramMain program)
  {
    static char name[] = "tolm";
    static char flag[] = "-s";
    static char* argv[] = {name, flag, nullptr};
    static int argc = 2;
    int result = 0;
    {
      QApplication application(argc, argv);
      tolm::SimulationWindow window(program, argc, argv);
      window.show();
      result = application.exec();
    }
    return result;
  }

  bool waitFor(const std::function<bool()>& condition, int msec)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool running(pid_t pid)
  {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }

  class WindowClose : public ::testing::TestWithParam<CloseCase>
  {
  };

  TEST_P(WindowClose, EndsTheProcessByItself)
  {
    const CloseCase& c = GetParam();
    if (std::getenv("TOLM_CLOSE_CHILD")) {
      // Registered before the window and all it makes, so it runs after their teardown.
      std::atexit([]() { std::fputs("exit handlers ran.\n", stderr); });
      std::exit(runTheWindow(c.program));
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      GTEST_SKIP() << "no DISPLAY: the window run needs an X server (e.g. Xvfb)";
    }

    for (int run = 0; run < RunsPerKind; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      tolm_test::TempDir dir;
      std::map<std::string, std::string> env = tolm_test::windowRunEnvironment(dir.path());
#if defined(__SANITIZE_ADDRESS__)
      // The close ends the robot program inside a device read. The unwinding of the ended
      // thread skips the epilogues of the instrumented frames below the first cleanup, and
      // AddressSanitizer's runtime then meets their stale stack poison in a check of its own
      // and aborts. With those locals on its fake stack the real stack carries no poison.
      const char* asan = std::getenv("ASAN_OPTIONS");
      env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_stack_use_after_return=1";
#endif
#if defined(__SANITIZE_THREAD__)
      {
        // The sanitizer's own second at exit while a thread it knows of lives on (a parked
        // program thread) is not the close's.
        const char* tsan = std::getenv("TSAN_OPTIONS");
        env["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + " atexit_sleep_ms=0";
      }
      if (c.retakesAnOuterLock) {
        // ThreadSanitizer's lock-order check reports that order of takes by design, though no
        // other thread takes the program's own Lock; its race detection stays on.
        env["TSAN_OPTIONS"] += " detect_deadlocks=0";
      }
#endif
      std::string executable = TOLM_EXECUTABLE;
      std::vector<std::string> args = {"-s"};
      if (c.program) {
        env["TOLM_CLOSE_CHILD"] = "1";
        executable = tolm_test::thisExecutable();
        args = {tolm_test::currentTestFilter()};
      } else {
        for (const char* file : {"simulation_settings.lua", "run_path.txt", "poles.txt"}) {
          std::filesystem::copy_file(std::string(TOLM_EXAMPLE_DIR) + "/" + file, file);
        }
      }
      if (c.script) {
        std::ofstream("simulation_settings.lua") << c.script;
      }
      if (c.pause) {
        env["TOLM_TEST_PAUSE"] = c.pause;
      }

      const tolm_test::RunningExecutable child = tolm_test::startExecutable(executable, args, env);
      ASSERT_GT(child.pid, 0);
      const bool ready = waitFor(
          [&]() {
            return !running(child.pid) ||
                   (tolm_test::fileText(child.errPath).find(c.ready) != std::string::npos &&
                    tolm_test::showsWindow(child.pid, "Simulator"));
          },
          HardLimitSeconds * 1000 / 2);
      // At a different moment of the program's loop in each run.
      std::this_thread::sleep_for(std::chrono::milliseconds(run * 17 % 60));
      const auto closed = std::chrono::steady_clock::now();
      const bool sent = ready && running(child.pid) && tolm_test::sendDeleteWindow(child.pid, "Simulator");
      const tolm_test::ExecutableResult r = tolm_test::finishExecutable(child, HardLimitSeconds);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
      const std::string tail = r.err.substr(r.err.size() > 1500 ? r.err.size() - 1500 : 0);

      ASSERT_TRUE(sent) << "the program never ran in a shown window\n" << tail;
      EXPECT_FALSE(r.timedOut) << "the process did not end after the close\n" << tail;
      EXPECT_EQ(r.signal, 0) << tail;
      EXPECT_EQ(r.exitCode, 0) << tail;
      EXPECT_LT(seconds, c.endable ? CloseSeconds : GivenUpCloseSeconds) << tail;
      EXPECT_EQ(r.err.find("QMutex"), std::string::npos) << tail;
      EXPECT_EQ(r.err.find("QThread"), std::string::npos) << tail;
      // A thread ended inside a destructor aborts the process.
      EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << tail;
      // A sanitizer's report from a thread at exit need not change the status.
      EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << tail;
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << tail;
      if (c.program) {
        // Around a thread that is still running, the exit tears nothing down.
        EXPECT_EQ(r.err.find("exit handlers ran.\n") != std::string::npos, c.endable) << tail;
      }
      if (c.logged) {
        EXPECT_NE(tolm_test::fileText("error_log.txt").find(c.logged), std::string::npos);
      }
      std::printf("%s run %d: ended %.3f s after the close\n", c.name, run, seconds);
      if (HasFailure()) {
        return;
      }
    }
  }

  const char* const NoScript = "no simulation_settings.lua file.\n";

  INSTANTIATE_TEST_SUITE_P(
      ProcessEntry, WindowClose,
      ::testing::Values(
          CloseCase{"script_in_a_delay_loop", returnsAtOnce,
                    "io.stderr:write('running\\n')\nwhile true do delay(1000) end\n", "running\n",
                    true, "simulation stopped."},
          CloseCase{"script_in_a_busy_loop", returnsAtOnce,
                    "io.stderr:write('running\\n')\nlocal n = 0\nwhile true do n = n + 1 end\n",
                    "running\n", true, "simulation stopped."},
          CloseCase{"program_in_delay", sleepsInDelay, nullptr, "running\n", true, NoScript},
          CloseCase{"program_holding_the_marker_lock", holdsTheMarkerLock, nullptr, "running\n",
                    true, NoScript},
          CloseCase{"program_printing_in_its_marker_section", printsInItsMarkerSection, nullptr,
                    "running\n", true, NoScript},
          CloseCase{"program_using_files_in_its_marker_section", usesFilesInItsMarkerSection,
                    nullptr, "running\n", true, NoScript},
          CloseCase{"program_redrawing_without_waiting", redrawsWithoutWaiting, nullptr,
                    "running\n", true, NoScript},
          CloseCase{"program_leaving_its_marker_section_through_a_guard",
                    leavesItsSectionThroughAGuard, nullptr, "running\n", true, NoScript},
          CloseCase{"program_releasing_its_locks_out_of_order", releasesItsLocksOutOfOrder,
                    nullptr, "running\n", true, NoScript},
          CloseCase{"program_waiting_with_its_own_lock_in_its_marker_section",
                    waitsWithItsOwnLockInItsMarkerSection, nullptr, "running\n", true, NoScript,
                    true},
          CloseCase{"program_showing_a_temporary_marker", showsATemporaryMarker, nullptr,
                    "running\n", true, NoScript},
          CloseCase{"program_catching_everything_around_its_section",
                    catchesEverythingAroundItsSection, nullptr, "running\n", true, NoScript},
          CloseCase{"program_whose_destructors_print_sleep_and_use_files", destroysNoisySteps,
                    nullptr, "running\n", true, NoScript},
          CloseCase{"program_running_a_thread_of_its_own", runsAThreadOfItsOwn, nullptr,
                    "running\n", true, NoScript},
          // Not ended by the close: the process exits around it, its log complete.
          CloseCase{"program_computing_without_waiting", computesWithoutWaiting, nullptr,
                    "running\n", false, "no simulation_settings.lua file.\ncomputing.\n"},
          CloseCase{"robot_program", nullptr, nullptr, "....", true, nullptr},
          // Paused for good in the middle of its route: the program waits on its devices.
          CloseCase{"paused_robot_program", nullptr, nullptr, "test pause at ", true, nullptr,
                    false, "500:1000000"}),
      [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });
}
