#include "simulator/gui/SimulationMain.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>
#include <mutex>
#include <thread>
#include "monitor/MonitorModeManager.h"
#include "simulator/LuaBinding.h"
#include "simulator/LuaHost.h"
#include "simulator/ModelRegistry.h"
#include "system/fileExists.h"
#include "system/StopPoint.h"
#include "system/log_printf.h"

namespace tolm
{
  namespace
  {
    const char* const ScriptCandidates[] = {
      "./simulation_settings.lua",
      "~/.tolmrc/simulation_settings.lua",
    };

    // Only a leading "~" is replaced, and only when HOME is set; otherwise the path is tested
    // as it stands.
    std::string expandHome(const char* path)
    {
      std::string expanded(path);
      const char* home = std::getenv("HOME");
      if (!expanded.empty() && expanded[0] == '~' && home) {
        expanded.replace(0, 1, home);
      }
      return expanded;
    }

    // A window whose construction never ends must not keep the program from running for good.
    const auto WindowWaitLimit = std::chrono::seconds(10);

    // Instructions between two looks at whether simulated time has been stopped; the script
    // is also looked at on every call it makes.
    const int StopCheckInstructions = 1000;

    // Set on the program thread: the flag of its SimulationMain, which the hook reads.
    thread_local const std::atomic<bool>* abandonedHere = nullptr;

    // Ends the settings script with a Lua error once the window has stopped simulated time,
    // so that a script looping on delay (which returns at once from then on) finishes. The
    // look at every call stops a script that catches the error (pcall in a loop) at its next
    // call, so it makes none after the close. A script that comes back after the window gave
    // up on it sleeps here instead: the window is gone and the process is ending around it.
    void endScriptWhenStopped(lua_State* L, lua_Debug*)
    {
      // Looked at first: nothing else is touched once the thread is given up. Only a window
      // that has stopped time gives a thread up.
      if (abandonedHere && *abandonedHere) {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      }
      if (SimulationScheduler().isTerminating()) {
        luaL_error(L, "simulation stopped.");
      }
    }

    const char* modeName(int mode)
    {
      switch (mode) {
      case Simulation:
        return "simulation";
      case Playback:
        return "playback";
      case Monitoring:
        return "monitoring";
      default:
        return "";
      }
    }
  }

  struct SimulationMain::pImpl
  {
    ProgramMain program;
    int argc;
    char** argv;
    std::atomic<bool> abandoned{false};
    std::atomic<int> result{-1};
    ThreadEnd end;
    std::mutex windowMutex;
    std::condition_variable windowCondition;
    bool waitForWindow = false;
    bool windowBuilt = false;

    pImpl(ProgramMain program_, int argc_, char** argv_)
      : program(program_), argc(argc_), argv(argv_)
    {
    }

    void awaitWindow()
    {
      std::unique_lock<std::mutex> lock(windowMutex);
      windowCondition.wait_for(lock, WindowWaitLimit,
                               [this] { return !waitForWindow || windowBuilt; });
    }
  };

  SimulationMain::SimulationMain(ProgramMain program, int argc, char** argv)
    : QThread(nullptr), pimpl(new pImpl(program, argc, argv))
  {
    // Also when Qt ends the thread before run begins.
    QObject::connect(this, &QThread::finished, [this]() { pimpl->end.finished(); });
  }

  void SimulationMain::start(QThread::Priority priority)
  {
    if (pimpl->end.isPending()) {
      return;
    }
    pimpl->end.starting();
    QThread::start(priority);
  }

  SimulationMain::~SimulationMain()
  {
    // Qt reports the thread ended as soon as its own end begins, before the finished signal
    // has told pimpl->end; the thread is done with pimpl only once the end has been told.
    if (!pimpl->end.isParked()) {
      pimpl->end.wait();
      QThread::wait();
    }
  }

  void SimulationMain::waitForWindow()
  {
    std::lock_guard<std::mutex> lock(pimpl->windowMutex);
    pimpl->waitForWindow = true;
  }

  void SimulationMain::windowBuilt()
  {
    {
      std::lock_guard<std::mutex> lock(pimpl->windowMutex);
      pimpl->windowBuilt = true;
    }
    pimpl->windowCondition.notify_all();
  }

  bool SimulationMain::wait(QDeadlineTimer deadline)
  {
    if (!pimpl->end.wait(deadline)) {
      return false;
    }
    // Qt's own end of the thread follows run.
    return pimpl->end.isParked() || QThread::wait(deadline);
  }

  bool SimulationMain::isRunning() const
  {
    if (!pimpl->end.isParked() && QThread::isRunning()) {
      return true;
    }
    // Marks the join for ThreadSanitizer (see system/ThreadJoin.h).
    (void)pimpl->end.isPending();
    return false;
  }

  bool SimulationMain::isFinished() const
  {
    if (pimpl->end.isParked()) {
      return true;
    }
    if (!QThread::isFinished()) {
      return false;
    }
    (void)pimpl->end.isPending();
    return true;
  }

  bool SimulationMain::isParked() const
  {
    return pimpl->end.isParked();
  }

  int SimulationMain::programResult() const
  {
    return pimpl->result;
  }

  void SimulationMain::abandon()
  {
    pimpl->abandoned = true;
  }

  std::string SimulationMain::settingsScript()
  {
    for (const char* candidate : ScriptCandidates) {
      const std::string path = expandHome(candidate);
      if (fileExists(path.c_str())) {
        return path;
      }
    }
    return std::string();
  }

  void SimulationMain::run()
  {
    // A close ends the thread only at the library's stop points (see StopPoint), so neither
    // the robot program's own code nor Qt's end of the thread after run is unwound.
    beginStoppableBody(&pimpl->end);
    const std::string script = settingsScript();
    if (script.empty()) {
      logPrintf("no simulation_settings.lua file.\n");
    } else {
      {
        // The window's close does not end this thread inside the script, which the hook ends
        // instead once time has been stopped: a close meanwhile takes effect after it.
        const StopHoldOff noStopInTheScript;
        abandonedHere = &pimpl->abandoned;
        // Until endScript the window's close keeps out of the Lua state.
        LuaHost::beginScript();
        lua_State* L = initBinding(LuaHost::newThread(LuaHost::state()), false);
        bindTiming(L);
        bindGeometry(L);
        bindDevices(L);
        bindModels(L);
        lua_sethook(L, endScriptWhenStopped, LUA_MASKCALL | LUA_MASKCOUNT,
                    StopCheckInstructions);
        // Errors are the host's to report; the program runs whatever the script did.
        LuaHost::doFile(L, script.c_str());
        // Events run in this state on the worker later; they are not the script.
        lua_sethook(L, nullptr, 0, 0);
        LuaHost::endScript();
      }
      // A close that stopped time during the script ends this thread: the robot program is
      // not started against a world that is being taken down.
      if (scheduler.isTerminating()) {
        return;
      }
    }

    const int mode = MonitorModeManager::object()->mode();
    if (mode == Monitoring || mode == Playback) {
      // Only the robot program's markers are shown against real devices or logs; the view may
      // be painting meanwhile.
      scheduler.lock();
      ModelRegistry().clear();
      scheduler.unlock();
    }

    // Simulated time and the program begin once the window is built. Its construction can hold
    // the whole process up for longer than a drive's 100 ms reply wait (some 200 ms under
    // ThreadSanitizer, whose first report, on Qt's D-Bus thread, is made then), and a connect
    // in flight then fails. No close can come before the end of the construction; the wait is
    // bounded all the same, and not a stop point.
    pimpl->awaitWindow();

    scheduler.start();
    if (pimpl->program) {
      pimpl->result = pimpl->program(pimpl->argc, pimpl->argv);
    }
    scheduler.stop();
    std::fprintf(stderr, "%s end.\n", modeName(mode));
  }
}
