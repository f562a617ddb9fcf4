#include "system/system_delay.h"

#include <QThread>
#include <cstdio>
#include <memory>

#include "monitor/LogNameRegistry.h"
#include "monitor/MonitorDataHandler.h"
#include "monitor/MonitorModeManager.h"
#include "simulator/SimulationClock.h"
#include "simulator/SimulationScheduler.h"
#include "system/ConditionVariable.h"
#include "system/Lock.h"
#include "system/StopPoint.h"
#include "system/Thread.h"
#include "system/realTicks.h"

namespace tolm
{
  namespace
  {
    // The clock sits below this layer and cannot name ticks, so ticks installs itself; the clock
    // reads the pointer whenever it needs its source, so initialisation order does not matter.
    const bool clock_source_installed = (setDefaultClockSource(&ticks), true);

    struct TicksState
    {
      int mode;
      std::unique_ptr<MonitorDataHandler> log;
      std::unique_ptr<SimulationScheduler> scheduler;

      TicksState() : mode(MonitorModeManager::object()->mode())
      {
        if (mode == Recording || mode == Playback) {
          log.reset(new MonitorDataHandler(LogNameRegistry::object()->nextName("mTicks"), mode));
        } else if (mode == Simulation) {
          scheduler.reset(new SimulationScheduler);
        }
      }
    };

    struct DelayState
    {
      int mode;
      std::unique_ptr<SimulationScheduler> scheduler;

      DelayState() : mode(MonitorModeManager::object()->mode())
      {
        if (mode == Simulation) {
          scheduler.reset(new SimulationScheduler);
        }
      }
    };

    // Created on the first call, destroyed at exit (closing the "mTicks" log).
    TicksState& ticksState()
    {
      static TicksState state;
      return state;
    }

    DelayState& delayState()
    {
      static DelayState state;
      return state;
    }
  }

  int ticks()
  {
    (void)clock_source_installed;
    TicksState& state = ticksState();
    switch (state.mode) {
    case Simulation:
      return state.scheduler->now();

    case Playback: {
      // A missing, exhausted or malformed log leaves the value at 0.
      int value = 0;
      state.log->fetch(value);
      return value;
    }

    case Recording: {
      int value = realTicks();
      state.log->fetch(value);
      return value;
    }

    default:
      return realTicks();
    }
  }

  void delay(int msec)
  {
    DelayState& state = delayState();
    switch (state.mode) {
    case Playback:
      return;

    case Simulation: {
      SimulationScheduler& scheduler = *state.scheduler;
      if (SimulationScheduler::heldByThisThread()) {
        // The worker itself (an event's script) or another holder of the lock: simulated time
        // cannot move while we hold it, so waiting would stop the simulation for good.
        return;
      }
      ConditionVariable condition;
      Lock* lock = scheduler.lock();
      if (scheduler.registerWakeUp(&condition, msec, false)) {
        condition.wait(lock);
        scheduler.unlock();
      } else {
        scheduler.unlock();
        std::fputs("delay: thread stopped.\n", stderr);
        // A program that sleeps in a loop makes no other call at which a close could end it.
        Thread::testStop();
      }
      return;
    }

    default:
      realDelay(msec);
      return;
    }
  }

  void realDelay(int msec)
  {
    if (msec <= 0) {
      return;
    }
    (void)waitInSlices(msec, [](int slice) {
      QThread::msleep(static_cast<unsigned long>(slice));
      return false;
    });
  }

  unsigned fpsToMsec(unsigned fps)
  {
    if (fps == 0) {
      return ~0u;
    }
    const unsigned msec = 1000u / fps;
    return (msec == 0) ? 1u : msec;
  }
}
