#include "simulator/SimulationScheduler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include "simulator/Device.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationClock.h"
#include "system/ConditionVariable.h"
#include "system/Lock.h"
#include "system/StopPoint.h"
#include "system/Thread.h"
#include "system/realTicks.h"

namespace tolm
{
  namespace
  {
    const int MaxBatchTicks = 25;
    const int MaxContacts = 10;

    struct WakeUp
    {
      ConditionVariable* condition;
      int tick;
    };

    // The process-wide state, members in their order of creation. Made by the static
    // initialiser below, or earlier by another file's static initialiser that uses a handle.
    struct State
    {
      Lock lock;
      SimulationClock clock;
      std::multimap<int, Device*> schedule;
      std::deque<WakeUp> wakeUps;
      std::map<dGeomID, int*> rays;
      ModelRegistry registry;

      // The device being executed, and whether an unschedule during its turn took it out.
      Device* current = nullptr;
      bool currentUnscheduled = false;

      dWorldID world = nullptr;
      dSpaceID space = nullptr;
      dSpaceID raySpace = nullptr;
      dGeomID ground = nullptr;
      dJointGroupID contactGroup = nullptr;
    };

    State& state()
    {
      static State instance;
      return instance;
    }

    [[maybe_unused]] const bool stateCreated = (state(), true);

    std::atomic<int> tickCounter{0};
    std::atomic<bool> terminating{false};
    std::atomic<bool> started{false};

    // Whether this thread holds the simulation lock (the lock is not re-entrant).
    thread_local bool heldHere = false;

    // The lock is not fair: a worker that retakes it at once after each batch can keep the
    // view, the time controls and the window's close waiting for seconds. So threads other than
    // the worker announce that they wait for it, and a thread woken from its simulated sleep
    // counts as waiting until it releases the lock again; the worker lets them in first.
    thread_local bool isWorker = false;
    std::atomic<int> lockWaiters{0};
    std::atomic<bool> wokenPending{false};

    int simulationLoop(void*);

    Thread* worker()
    {
      static std::unique_ptr<Thread> thread(new Thread(simulationLoop, nullptr));
      return thread.get();
    }

    void takeLock()
    {
      if (isWorker) {
        state().lock.lock();
      } else {
        // Another thread that retakes the lock right after releasing it (a robot program
        // drawing its markers in a loop) would otherwise keep the window's close out for good:
        // those already waiting go first, for a few milliseconds at most.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (lockWaiters > 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        ++lockWaiters;
        state().lock.lock();
        --lockWaiters;
      }
      heldHere = true;
    }

    void releaseLock()
    {
      heldHere = false;
      if (!isWorker) {
        wokenPending = false;
      }
      state().lock.unlock();
    }

    // Called by the worker between batches, without the lock: gives way to threads that wait
    // for the lock, for a few milliseconds at most (a woken thread may have been ended), and
    // rests briefly when the clock has not moved on.
    void giveWay(int performed)
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      while ((lockWaiters > 0 || wokenPending) && !terminating &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (performed == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }

    void takeWorldIds()
    {
      State& s = state();
      if (s.world) {
        return;
      }
      OdeWorld world;
      s.world = world.world();
      s.space = world.space();
      s.raySpace = world.raySpace();
      s.ground = world.ground();
      s.contactGroup = world.contactGroup();
    }

    // At exit the worker must be gone before the world it steps is torn down. Registered after
    // the world's creation, so it runs before the world's teardown.
    void endWorkerAtExit()
    {
      terminating = true;
      worker()->wait();
    }

    bool isCollidableGeom(dGeomID geom)
    {
      return state().registry.isCollidable(dGeomGetBody(geom));
    }

    bool earlierWakeUp(const WakeUp& a, const WakeUp& b)
    {
      return a.tick < b.tick;
    }

    bool recordRayHit(int n, dContact* contacts, dGeomID o1, dGeomID o2)
    {
      if (n <= 0) {
        return false;
      }
      State& s = state();
      auto found = s.rays.find(o1);
      if (found == s.rays.end()) {
        found = s.rays.find(o2);
        if (found == s.rays.end()) {
          return false;
        }
      }
      dVector3 start;
      dVector3 direction;
      dGeomRayGet(found->first, start, direction);
      const dReal* hit = contacts[0].geom.pos;
      const double dx = hit[0] - start[0];
      const double dy = hit[1] - start[1];
      const double dz = hit[2] - start[2];
      const double d = 1000.0 * std::sqrt(dx * dx + dy * dy + dz * dz);

      // 15 bits of the C runtime's generator: noise in [-10, +10) mm.
      const int r = std::rand() & 0x7fff;
      const double noise = r * 20.0 / 32768.0 - 10.0;
      const double v = d + noise;

      int* slot = found->second;
      if (slot && (*slot == 1 || *slot > v)) {
        *slot = static_cast<int>(v);
      }
      return true;
    }

    void nearCallback(void*, dGeomID o1, dGeomID o2)
    {
      dContact contacts[MaxContacts];
      const int n = dCollide(o1, o2, MaxContacts, &contacts[0].geom, sizeof(dContact));
      if (recordRayHit(n, contacts, o1, o2)) {
        return;
      }
      State& s = state();
      if (o1 != s.ground && o2 != s.ground) {
        if (n <= 0 || !(isCollidableGeom(o1) || isCollidableGeom(o2))) {
          return;
        }
      }
      for (int i = 0; i < n; ++i) {
        dContact& contact = contacts[i];
        contact.surface.mode = dContactBounce | dContactSoftERP | dContactSoftCFM;
        contact.surface.mu = 6.2;
        contact.surface.bounce = 0.5;
        contact.surface.bounce_vel = 0.1;
        contact.surface.soft_erp = 0.1;
        contact.surface.soft_cfm = 0.01;
        dJointID joint = dJointCreateContact(s.world, s.contactGroup, &contact);
        dJointAttach(joint, dGeomGetBody(contact.geom.g1), dGeomGetBody(contact.geom.g2));
      }
    }

    void runDueDevices()
    {
      State& s = state();
      const int tick = tickCounter;
      // Each due entry leaves the schedule before its turn, so that a turn may schedule or
      // unschedule devices (an event's Lua function) without upsetting this walk.
      while (!s.schedule.empty() && s.schedule.begin()->first <= tick) {
        Device* device = s.schedule.begin()->second;
        s.schedule.erase(s.schedule.begin());
        s.current = device;
        s.currentUnscheduled = false;
        device->execute();
        // A device taken out of the schedule during its own turn (possibly deleted) stays out.
        if (!s.currentUnscheduled) {
          const int interval = device->interval();
          s.schedule.emplace(tick + interval, device);
        }
        s.current = nullptr;
      }
    }

    void destroyRecordedRays()
    {
      State& s = state();
      for (const auto& ray : s.rays) {
        dGeomDestroy(ray.first);
      }
      s.rays.clear();
    }

    // One tick; true when it woke a sleeping thread, which ends the batch.
    bool performTick()
    {
      State& s = state();
      runDueDevices();
      if (!s.registry.isEmpty()) {
        dSpaceCollide(s.space, nullptr, nearCallback);
        if (dSpaceGetNumGeoms(s.raySpace) > 0) {
          dSpaceCollide2(reinterpret_cast<dGeomID>(s.raySpace), reinterpret_cast<dGeomID>(s.space),
                         nullptr, nearCallback);
        }
        dWorldStep(s.world, 0.001);
        destroyRecordedRays();
        dJointGroupEmpty(s.contactGroup);
      }
      tickCounter = tickCounter + 1;
      if (!s.wakeUps.empty() && s.wakeUps.front().tick <= tickCounter) {
        ConditionVariable* condition = s.wakeUps.front().condition;
        s.wakeUps.pop_front();
        wokenPending = true;
        condition->wakeOne();
        return true;
      }
      return false;
    }

    // The batch never runs ahead of the clock and holds the lock for at most 25 ticks.
    int performIteration()
    {
      SimulationLockGuard guard;
      takeWorldIds();
      const long long behind = static_cast<long long>(state().clock.elapsed()) - tickCounter;
      const int batch = static_cast<int>(std::min<long long>(behind, MaxBatchTicks));
      int performed = 0;
      while (performed < batch) {
        ++performed;
        if (performTick()) {
          break;
        }
      }
      return performed;
    }

    int simulationLoop(void*)
    {
      {
        SimulationLockGuard guard;
        state().clock.setSource(realTicks);
        state().clock.play();
        takeWorldIds();
      }
      isWorker = true;
      while (!terminating) {
        giveWay(performIteration());
      }
      return 0;
    }
  }

  SimulationScheduler::SimulationScheduler()
  {
    worker();
  }

  SimulationScheduler::~SimulationScheduler()
  {
  }

  Lock* SimulationScheduler::lock()
  {
    takeLock();
    return &state().lock;
  }

  Lock* SimulationScheduler::tryLock()
  {
    if (!state().lock.tryLock()) {
      return nullptr;
    }
    heldHere = true;
    return &state().lock;
  }

  void SimulationScheduler::unlock()
  {
    releaseLock();
  }

  bool SimulationScheduler::heldByThisThread()
  {
    return heldHere;
  }

  void SimulationScheduler::start()
  {
    if (started.exchange(true)) {
      return;
    }
    {
      // The world is made here, on the starting thread, so that it outlives the worker.
      SimulationLockGuard guard;
      takeWorldIds();
    }
    std::atexit(endWorkerAtExit);
    // The worker ends with the scheduler, not with the thread that started it.
    const ProcessThreadStart processThread;
    worker()->run(1);
  }

  int SimulationScheduler::wait()
  {
    return worker()->wait();
  }

  int SimulationScheduler::now() const
  {
    return tickCounter;
  }

  void SimulationScheduler::stop()
  {
    SimulationLockGuard guard;
    terminating = true;
    State& s = state();
    for (const WakeUp& wakeUp : s.wakeUps) {
      wakeUp.condition->wakeOne();
    }
    s.wakeUps.clear();
  }

  bool SimulationScheduler::isTerminating() const
  {
    return terminating;
  }

  void SimulationScheduler::schedule(Device* device)
  {
    if (!device) {
      return;
    }
    SimulationLockGuard guard;
    state().schedule.emplace(tickCounter.load(), device);
  }

  void SimulationScheduler::unschedule(Device* device)
  {
    SimulationLockGuard guard;
    State& s = state();
    for (auto it = s.schedule.begin(); it != s.schedule.end();) {
      if (it->second == device) {
        it = s.schedule.erase(it);
      } else {
        ++it;
      }
    }
    if (device && device == s.current) {
      s.currentUnscheduled = true;
    }
  }

  void SimulationScheduler::registerRay(int* slot, dGeomID ray)
  {
    state().rays[ray] = slot;
  }

  void SimulationScheduler::destroyRays()
  {
    destroyRecordedRays();
  }

  bool SimulationScheduler::registerWakeUp(ConditionVariable* condition, int ticks, bool absolute)
  {
    if (terminating || !condition) {
      return false;
    }
    State& s = state();
    s.wakeUps.push_back(WakeUp{condition, absolute ? ticks : tickCounter + ticks});
    std::stable_sort(s.wakeUps.begin(), s.wakeUps.end(), earlierWakeUp);
    return true;
  }

  void SimulationScheduler::play()
  {
    SimulationLockGuard guard;
    state().clock.play();
  }

  void SimulationScheduler::pause()
  {
    SimulationLockGuard guard;
    state().clock.pause();
  }

  void SimulationScheduler::moreFaster()
  {
    SimulationLockGuard guard;
    state().clock.moreFaster();
  }

  void SimulationScheduler::moreSlower()
  {
    SimulationLockGuard guard;
    state().clock.moreSlower();
  }

  int SimulationScheduler::runIteration()
  {
    return performIteration();
  }

  SimulationLockGuard::SimulationLockGuard() : taken_(!heldHere)
  {
    if (taken_) {
      takeLock();
    }
  }

  SimulationLockGuard::~SimulationLockGuard()
  {
    if (taken_) {
      releaseLock();
    }
  }
}
