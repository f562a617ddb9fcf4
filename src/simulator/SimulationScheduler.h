#ifndef TOLM_SIMULATION_SCHEDULER_H
#define TOLM_SIMULATION_SCHEDULER_H

// Handle onto the one simulated-time scheduler: the simulation lock, the tick counter (one tick
// per simulated millisecond), the device schedule, the wake-up queue of threads sleeping on
// simulated time, the laser rays of the current tick and the clock controls.
//
// The simulation lock is not re-entrant. Code that may run both on the worker (inside
// Device::execute) and on threads that do not hold the lock uses SimulationLockGuard, which
// takes the lock only when this thread does not hold it already (see ARCHITECTURE.md).

#include <ode/ode.h>

namespace tolm
{
  class Lock;
  class ConditionVariable;
  class Device;

  class SimulationScheduler
  {
  public:
    SimulationScheduler();
    ~SimulationScheduler();

    Lock* lock();
    Lock* tryLock();
    // Not a cancellation point: may be called from a destructor.
    void unlock();
    // Whether the calling thread holds the simulation lock.
    static bool heldByThisThread();

    void start();
    // The worker thread, for waiting until it has left its loop after stop().
    int wait();
    int now() const;
    void stop();
    bool isTerminating() const;

    void schedule(Device* device);
    void unschedule(Device* device);

    void registerRay(int* slot, dGeomID ray);
    void destroyRays();
    // The caller holds the lock and then waits on condition with it. False once stopping.
    bool registerWakeUp(ConditionVariable* condition, int ticks, bool absolute = false);

    void play();
    void pause();
    void moreFaster();
    void moreSlower();

    // One iteration of the worker's loop on the calling thread (takes the lock unless held):
    // returns the ticks performed. Lets tests drive simulated time against an injected clock
    // source without the worker; never call it while the worker runs.
    static int runIteration();
  };

  // Holds the simulation lock for a scope, unless this thread holds it already.
  class SimulationLockGuard
  {
  public:
    SimulationLockGuard();
    ~SimulationLockGuard();
    SimulationLockGuard(const SimulationLockGuard&) = delete;
    SimulationLockGuard& operator=(const SimulationLockGuard&) = delete;

  private:
    bool taken_;
  };
}

#endif
