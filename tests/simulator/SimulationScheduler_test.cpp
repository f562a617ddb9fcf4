#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <future>
#include <thread>
#include <vector>
#include "simulator/Device.h"
#include "simulator/ModelRegistry.h"
#include "simulator/OdeWorld.h"
#include "simulator/SimulationClock.h"
#include "simulator/SimulationScheduler.h"
#include "system/ConditionVariable.h"
#include "system/Lock.h"

// Each TEST runs in a process of its own, so the scheduler's tick counter and clock start at 0.
// Simulated time is driven by runIteration against a fake clock source, without the worker,
// except in the tests named Worker.

using tolm::ConditionVariable;
using tolm::Device;
using tolm::Lock;
using tolm::ModelEntry;
using tolm::ModelRegistry;
using tolm::OdeWorld;
using tolm::SimulationLockGuard;
using tolm::SimulationScheduler;

namespace
{
  int fakeMsec = 0;
  int fakeSource() { return fakeMsec; }

  // A device that notes the tick of each of its turns and may run extra work in it.
  class RecordingDevice : public Device
  {
  public:
    explicit RecordingDevice(int interval, std::vector<int>* order = nullptr, int id = 0)
      : interval_(interval), order_(order), id_(id)
    {
    }

    void setParameter(const char*, const char*) override {}
    void activate() override {}
    void execute() override
    {
      turns.push_back(SimulationScheduler().now());
      if (order_) {
        order_->push_back(id_);
      }
      if (onExecute) {
        onExecute();
      }
    }
    int interval() override { return interval_; }

    std::vector<int> turns;
    std::function<void()> onExecute;

  private:
    int interval_;
    std::vector<int>* order_;
    int id_;
  };

  class SchedulerTest : public ::testing::Test
  {
  protected:
    SchedulerTest()
    {
      tolm::setDefaultClockSource(fakeSource);
      fakeMsec = 0;
      scheduler.play();
    }

    ~SchedulerTest() override
    {
      for (Device* device : scheduled) {
        scheduler.unschedule(device);
      }
      scheduler.stop();
    }

    void schedule(Device* device)
    {
      scheduled.push_back(device);
      scheduler.schedule(device);
    }

    // Runs iterations until the counter has caught up with the clock at msec.
    void runUntil(int msec)
    {
      fakeMsec = msec;
      for (int guard = 0; guard < 100000 && SimulationScheduler::runIteration() > 0; ++guard) {
      }
    }

    SimulationScheduler scheduler;
    std::vector<Device*> scheduled;
  };

  // A thread that sleeps on simulated time as delay does: registers under the lock, then waits
  // on its condition with it (bounded, so that a fault cannot hang the test).
  class Sleeper
  {
  public:
    explicit Sleeper(int ticks)
    {
      std::future<void> done = registered.get_future();
      thread_ = std::thread([this, ticks] {
        SimulationScheduler scheduler;
        Lock* lock = scheduler.lock();
        accepted = scheduler.registerWakeUp(&condition, ticks);
        registered.set_value();
        if (accepted) {
          woken = condition.wait(lock, 5000);
        }
        scheduler.unlock();
      });
      // The scheduler's lock is ours again only once the sleeper waits.
      done.wait_for(std::chrono::seconds(5));
    }

    ~Sleeper() { thread_.join(); }

    // Read with the lock held, as the worker does.
    bool isWaiting()
    {
      SimulationLockGuard guard;
      return condition.isWaiting();
    }

    ConditionVariable condition;
    std::atomic<bool> accepted{false};
    std::atomic<bool> woken{false};

  private:
    std::promise<void> registered;
    std::thread thread_;
  };
}

TEST_F(SchedulerTest, BatchesAreAtMost25TicksAndNeverPassTheClock)
{
  fakeMsec = 100;
  std::vector<int> batches;
  for (int i = 0; i < 5; ++i) {
    batches.push_back(SimulationScheduler::runIteration());
  }
  EXPECT_EQ(batches, (std::vector<int>{25, 25, 25, 25, 0}));
  EXPECT_EQ(scheduler.now(), 100);

  fakeMsec = 110;
  EXPECT_EQ(SimulationScheduler::runIteration(), 10);
  EXPECT_EQ(SimulationScheduler::runIteration(), 0);

  // Paused, the clock stands and no tick is performed however much real time passes.
  scheduler.pause();
  fakeMsec = 5000;
  EXPECT_EQ(SimulationScheduler::runIteration(), 0);
  scheduler.play();
  fakeMsec = 5003;
  EXPECT_EQ(SimulationScheduler::runIteration(), 3);
  EXPECT_EQ(scheduler.now(), 113);
}

TEST_F(SchedulerTest, TimeControlsActOnTheClockThatBoundsTheBatches)
{
  runUntil(1000);
  ASSERT_EQ(scheduler.now(), 1000);

  scheduler.moreFaster();
  scheduler.moreFaster();
  fakeMsec = 1010;  // four times real speed: the clock reads 1040
  runUntil(1010);
  EXPECT_EQ(scheduler.now(), 1040);

  scheduler.play();  // back to real speed, keeping what was counted
  runUntil(1020);
  EXPECT_EQ(scheduler.now(), 1050);

  scheduler.moreSlower();
  runUntil(1040);
  EXPECT_EQ(scheduler.now(), 1060);

  scheduler.pause();
  runUntil(9000);
  EXPECT_EQ(scheduler.now(), 1060);
}

TEST_F(SchedulerTest, AWakeUpEndsTheBatchOfTheTickThatReachesIt)
{
  runUntil(100);
  ASSERT_EQ(scheduler.now(), 100);
  fakeMsec = 1000;
  {
    Sleeper sleeper(10);
    ASSERT_TRUE(sleeper.accepted);
    EXPECT_EQ(SimulationScheduler::runIteration(), 10);
    EXPECT_EQ(scheduler.now(), 110);
    EXPECT_FALSE(sleeper.isWaiting());
  }
  // Nothing queued any more: full batches again.
  EXPECT_EQ(SimulationScheduler::runIteration(), 25);

  // A sleep of 0 is woken after one tick.
  Sleeper zero(0);
  EXPECT_EQ(SimulationScheduler::runIteration(), 1);
  EXPECT_FALSE(zero.isWaiting());
}

TEST_F(SchedulerTest, TwoSleepersDueAtOneTickAreWokenInTwoBatches)
{
  runUntil(100);
  fakeMsec = 1000;
  Sleeper first(10);
  Sleeper second(10);
  // An earlier sleeper registered later still goes first.
  Sleeper earliest(5);

  EXPECT_EQ(SimulationScheduler::runIteration(), 5);
  EXPECT_FALSE(earliest.isWaiting());
  EXPECT_TRUE(first.isWaiting());

  EXPECT_EQ(SimulationScheduler::runIteration(), 5);
  EXPECT_EQ(scheduler.now(), 110);
  EXPECT_FALSE(first.isWaiting());
  EXPECT_TRUE(second.isWaiting());

  EXPECT_EQ(SimulationScheduler::runIteration(), 1);
  EXPECT_EQ(scheduler.now(), 111);
  EXPECT_FALSE(second.isWaiting());
}

TEST_F(SchedulerTest, AbsoluteWakeUpsAreDueAtTheGivenTick)
{
  runUntil(50);
  fakeMsec = 1000;
  Sleeper sleeper(0);  // relative, due at 50: one tick
  Lock* lock = scheduler.lock();
  ConditionVariable condition;
  EXPECT_TRUE(scheduler.registerWakeUp(&condition, 70, true));
  scheduler.unlock();
  (void)lock;
  EXPECT_EQ(SimulationScheduler::runIteration(), 1);
  EXPECT_EQ(SimulationScheduler::runIteration(), 19);
  EXPECT_EQ(scheduler.now(), 70);
}

TEST_F(SchedulerTest, StopWakesEverySleeperAndRefusesNewOnes)
{
  Sleeper first(10);
  Sleeper second(20);
  EXPECT_FALSE(scheduler.isTerminating());
  scheduler.stop();
  EXPECT_TRUE(scheduler.isTerminating());
  EXPECT_FALSE(first.isWaiting());
  EXPECT_FALSE(second.isWaiting());

  Sleeper late(1);
  EXPECT_FALSE(late.accepted);
  // The queue is empty: a batch is no longer cut short.
  fakeMsec = 100;
  EXPECT_EQ(SimulationScheduler::runIteration(), 25);
}

TEST_F(SchedulerTest, DevicesRunEveryIntervalFromTheNextTick)
{
  RecordingDevice everyTick(1);
  RecordingDevice everySecond(1000);
  schedule(&everyTick);
  schedule(&everySecond);

  runUntil(2500);
  ASSERT_EQ(everyTick.turns.size(), 2500u);
  EXPECT_EQ(everyTick.turns.front(), 0);
  EXPECT_EQ(everyTick.turns.back(), 2499);
  EXPECT_EQ(everySecond.turns, (std::vector<int>{0, 1000, 2000}));

  // Scheduled at the current tick: runs in the next tick performed.
  RecordingDevice late(1000);
  schedule(&late);
  runUntil(2501);
  EXPECT_EQ(late.turns, (std::vector<int>{2500}));

  scheduler.unschedule(&everyTick);
  runUntil(2600);
  EXPECT_EQ(everyTick.turns.back(), 2500);
}

TEST_F(SchedulerTest, DevicesDueAtOneTickRunInOrderOfScheduling)
{
  std::vector<int> order;
  RecordingDevice a(2, &order, 1);
  RecordingDevice b(2, &order, 2);
  RecordingDevice c(1, &order, 3);
  schedule(&b);
  schedule(&a);
  schedule(&c);
  runUntil(3);
  // Tick 0: b a c; tick 1: c; tick 2: b a (rescheduled in that order), then c.
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 3, 2, 1, 3}));
}

TEST_F(SchedulerTest, ATurnMayScheduleAndUnscheduleWithoutTakingTheLockAgain)
{
  RecordingDevice spawned(1);
  RecordingDevice victim(1);
  RecordingDevice event(1);
  scheduled.push_back(&spawned);
  schedule(&victim);
  schedule(&event);
  event.onExecute = [&] {
    EXPECT_TRUE(SimulationScheduler::heldByThisThread());
    SimulationScheduler s;
    if (s.now() == 3) {
      s.schedule(&spawned);
      s.unschedule(&victim);
      s.unschedule(&event);  // itself: not run again
    }
  };
  runUntil(10);
  EXPECT_EQ(event.turns, (std::vector<int>{0, 1, 2, 3}));
  // The victim's turn at 3 came before the event's; the spawned device ran in that same tick.
  EXPECT_EQ(victim.turns, (std::vector<int>{0, 1, 2, 3}));
  ASSERT_FALSE(spawned.turns.empty());
  EXPECT_EQ(spawned.turns.front(), 3);
  EXPECT_EQ(spawned.turns.back(), 9);
}

TEST_F(SchedulerTest, WithTheRegistryEmptyDevicesRunButNothingMoves)
{
  OdeWorld world;
  dBodyID body = dBodyCreate(world.world());
  dBodySetPosition(body, 0, 0, 1.0);
  RecordingDevice device(1);
  schedule(&device);

  runUntil(100);
  EXPECT_EQ(device.turns.size(), 100u);
  EXPECT_DOUBLE_EQ(dBodyGetPosition(body)[2], 1.0);

  // With an entry to draw the world is stepped: the body falls.
  ModelEntry entry{tolm::SphereShape, body, {0.1f, 0, 0}, {1, 1, 1, 1}, false};
  ModelRegistry registry;
  registry.addSphere(&entry, 0.1f);
  runUntil(200);
  EXPECT_LT(dBodyGetPosition(body)[2], 1.0);
  registry.remove(&entry);
}

namespace
{
  // Casts rays from (0, 0, z) each turn, as a range finder's sweep does.
  class RayDevice : public Device
  {
  public:
    RayDevice(double z, double dx, double dy) : z_(z), dx_(dx), dy_(dy) {}

    void setParameter(const char*, const char*) override {}
    void activate() override {}
    void execute() override
    {
      OdeWorld world;
      results.push_back(slot);
      slot = 1;
      dGeomID ray = dCreateRay(world.space(), 5.0);
      dGeomRaySet(ray, 0, 0, z_, dx_, dy_, 0);
      SimulationScheduler().registerRay(&slot, ray);
    }
    int interval() override { return 1; }

    int slot = 1;
    std::vector<int> results;  // the slot as the previous turn's collision pass left it

  private:
    double z_, dx_, dy_;
  };

  // A box without a body (fixed in the world) centred at (x, 0, 0.5).
  dGeomID fixedBox(double x, double side)
  {
    OdeWorld world;
    dGeomID box = dCreateBox(world.space(), side, side, side);
    dGeomSetPosition(box, x, 0, 0.5);
    return box;
  }

  class RayTest : public SchedulerTest
  {
  protected:
    RayTest()
    {
      body = dBodyCreate(world.world());
      dBodySetKinematic(body);
      dBodySetPosition(body, 50, 50, 50);
      entry.body = body;
      registry.addSphere(&entry, 0.1f);
    }
    ~RayTest() override { registry.remove(&entry); }

    OdeWorld world;
    ModelRegistry registry;
    dBodyID body = nullptr;
    ModelEntry entry{tolm::SphereShape, nullptr, {0, 0, 0}, {1, 1, 1, 1}, false};
  };
}

TEST_F(RayTest, ARayRecordsItsNearestHitWithNoiseOrKeepsOne)
{
  fixedBox(2.0, 0.4);   // near face at 1800 mm
  fixedBox(1.0, 0.4);   // near face at 800 mm
  RayDevice towardBoxes(0.5, 1, 0);
  RayDevice intoNothing(0.5, 0, -1);
  schedule(&towardBoxes);
  schedule(&intoNothing);
  std::srand(7);

  const int geometries = dSpaceGetNumGeoms(world.space());
  runUntil(201);
  // The rays are gone after each step.
  EXPECT_EQ(dSpaceGetNumGeoms(world.space()), geometries);

  ASSERT_EQ(towardBoxes.results.size(), 201u);
  int lowest = 10000;
  int highest = -10000;
  for (size_t i = 1; i < towardBoxes.results.size(); ++i) {
    lowest = std::min(lowest, towardBoxes.results[i]);
    highest = std::max(highest, towardBoxes.results[i]);
  }
  EXPECT_GE(lowest, 790);
  EXPECT_LT(highest, 810);
  EXPECT_LT(lowest, 795);   // the noise does spread over its range
  EXPECT_GT(highest, 805);
  for (size_t i = 1; i < intoNothing.results.size(); ++i) {
    ASSERT_EQ(intoNothing.results[i], 1) << "turn " << i;
  }
}

TEST_F(RayTest, ANearHitCanRecordZeroOrLess)
{
  fixedBox(0.205, 0.4);  // near face at 5 mm
  RayDevice ray(0.5, 1, 0);
  schedule(&ray);
  runUntil(201);
  int lowest = 10000;
  for (size_t i = 1; i < ray.results.size(); ++i) {
    EXPECT_GE(ray.results[i], -5);
    EXPECT_LT(ray.results[i], 15);
    lowest = std::min(lowest, ray.results[i]);
  }
  EXPECT_LE(lowest, 0);
}

TEST_F(RayTest, RaysCastWhileTheRegistryIsEmptyWaitForTheNextStep)
{
  registry.remove(&entry);
  fixedBox(1.0, 0.4);
  RayDevice ray(0.5, 1, 0);
  schedule(&ray);
  const int geometries = dSpaceGetNumGeoms(world.space());
  runUntil(3);
  EXPECT_EQ(dSpaceGetNumGeoms(world.space()), geometries + 3);
  EXPECT_EQ(ray.slot, 1);

  registry.addSphere(&entry, 0.1f);
  runUntil(4);
  EXPECT_EQ(dSpaceGetNumGeoms(world.space()), geometries);
  // Every ray recorded into the one slot; the nearest of them (all equal) with noise.
  EXPECT_GE(ray.slot, 790);
  EXPECT_LT(ray.slot, 810);
}

namespace
{
  // A box with a body, dropped from z onto whatever lies below.
  dBodyID droppedBox(ModelRegistry& registry, ModelEntry& entry, double x, double z,
                     bool collidable)
  {
    OdeWorld world;
    dBodyID body = dBodyCreate(world.world());
    dMass mass;
    dMassSetBoxTotal(&mass, 1.0, 0.2, 0.2, 0.2);
    dBodySetMass(body, &mass);
    dBodySetPosition(body, x, 0, z);
    dGeomID geom = dCreateBox(world.space(), 0.2, 0.2, 0.2);
    dGeomSetBody(geom, body);
    entry = ModelEntry{tolm::BoxShape, body, {0, 0, 0}, {1, 1, 1, 1}, collidable};
    const float sides[3] = {0.2f, 0.2f, 0.2f};
    registry.addBox(&entry, sides);
    return body;
  }
}

TEST_F(SchedulerTest, ContactsAriseWithTheGroundOrACollidableBody)
{
  ModelRegistry registry;
  OdeWorld world;
  // A fixed table top at z 0.5 (top face at 0.6) under two of the boxes.
  dGeomID table = dCreateBox(world.space(), 2.0, 0.5, 0.2);
  dGeomSetPosition(table, 2.0, 0, 0.5);

  ModelEntry onGround, passesTable, restsOnTable;
  dBodyID a = droppedBox(registry, onGround, -2.0, 1.0, false);
  dBodyID b = droppedBox(registry, passesTable, 1.5, 1.0, false);
  dBodyID c = droppedBox(registry, restsOnTable, 2.5, 1.0, true);

  runUntil(3000);
  EXPECT_NEAR(dBodyGetPosition(a)[2], 0.1, 0.02);
  EXPECT_NEAR(dBodyGetPosition(b)[2], 0.1, 0.02);
  EXPECT_NEAR(dBodyGetPosition(c)[2], 0.7, 0.02);
  // The contacts of each step are gone after it.
  EXPECT_EQ(dBodyGetNumJoints(a), 0);
  EXPECT_EQ(dBodyGetNumJoints(c), 0);

  registry.remove(&onGround);
  registry.remove(&passesTable);
  registry.remove(&restsOnTable);
}

TEST(SimulationLock, TheHeldFlagFollowsLockTryLockAndUnlock)
{
  SimulationScheduler scheduler;
  EXPECT_FALSE(SimulationScheduler::heldByThisThread());
  Lock* lock = scheduler.lock();
  EXPECT_NE(lock, nullptr);
  EXPECT_TRUE(SimulationScheduler::heldByThisThread());

  // Another thread sees the lock taken and does not hold it.
  std::atomic<bool> otherGot{true};
  std::atomic<bool> otherHeld{true};
  std::thread other([&] {
    otherGot = SimulationScheduler().tryLock() != nullptr;
    otherHeld = SimulationScheduler::heldByThisThread();
  });
  other.join();
  EXPECT_FALSE(otherGot);
  EXPECT_FALSE(otherHeld);

  {
    // Held already: the guard neither blocks nor releases.
    SimulationLockGuard guard;
  }
  EXPECT_TRUE(SimulationScheduler::heldByThisThread());
  scheduler.unlock();
  EXPECT_FALSE(SimulationScheduler::heldByThisThread());

  EXPECT_EQ(scheduler.tryLock(), lock);
  EXPECT_TRUE(SimulationScheduler::heldByThisThread());
  scheduler.unlock();

  {
    SimulationLockGuard guard;
    EXPECT_TRUE(SimulationScheduler::heldByThisThread());
  }
  EXPECT_FALSE(SimulationScheduler::heldByThisThread());
  std::thread again([&] {
    Lock* got = SimulationScheduler().tryLock();
    otherGot = got != nullptr;
    if (got) {
      SimulationScheduler().unlock();
    }
  });
  again.join();
  EXPECT_TRUE(otherGot);
}

// A thread that retakes the lock right after each release, as a robot program drawing its
// markers in a loop does, still lets a thread that waits for it in (the window's close).
TEST(SimulationLock, AThreadRetakingItAtOnceLetsAWaitingThreadIn)
{
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  std::atomic<bool> waiterIn{false};
  std::atomic<bool> holding{false};
  std::thread retaker([&] {
    SimulationScheduler scheduler;
    // Three seconds of 10 ms holds, busy as a computing program is, unless the waiter gets in.
    for (int i = 0; i < 300 && !waiterIn; ++i) {
      scheduler.lock();
      holding = true;
      const auto until = steady_clock::now() + milliseconds(10);
      while (steady_clock::now() < until) {
      }
      scheduler.unlock();
    }
  });
  while (!holding) {
    std::this_thread::yield();
  }
  const auto start = steady_clock::now();
  SimulationScheduler scheduler;
  scheduler.lock();
  const auto waited = steady_clock::now() - start;
  waiterIn = true;
  scheduler.unlock();
  retaker.join();
  EXPECT_LT(waited, milliseconds(1000));
}

TEST(SimulationLock, OperationsCalledWithTheLockHeldDoNotTakeItAgain)
{
  SimulationScheduler scheduler;
  RecordingDevice device(1);
  scheduler.lock();
  // Each of these would block for ever on a non-re-entrant lock taken twice.
  scheduler.schedule(&device);
  scheduler.unschedule(&device);
  scheduler.play();
  scheduler.moreFaster();
  scheduler.moreSlower();
  scheduler.pause();
  scheduler.stop();
  EXPECT_TRUE(SimulationScheduler::heldByThisThread());
  scheduler.unlock();
}

namespace
{
  // Runs f on a helper thread and gives it at most `limit` to finish.
  bool finishesWithin(std::chrono::milliseconds limit, std::function<void()> f)
  {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done, f] {
      f();
      *done = true;
    }).detach();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return *done;
  }
}

TEST(Worker, WaitReturnsAtOnceWhenNeverStarted)
{
  SimulationScheduler scheduler;
  int result = 0;
  EXPECT_TRUE(finishesWithin(std::chrono::seconds(5), [&] { result = scheduler.wait(); }));
  EXPECT_EQ(result, -1);
}

TEST(Worker, FollowsRealTimeWakesSleepersAndEndsAfterStop)
{
  SimulationScheduler scheduler;
  RecordingDevice device(1);
  RecordingDevice spawned(5);
  device.onExecute = [&] {
    // On the worker, under its hold: scheduling must not take the lock again.
    if (device.turns.size() == 1) {
      SimulationScheduler().schedule(&spawned);
    }
  };
  scheduler.schedule(&device);
  scheduler.start();
  scheduler.start();  // a second start changes nothing

  {
    Sleeper sleeper(50);
    EXPECT_TRUE(sleeper.accepted);
    // The sleeper's wait is bounded at 5 s; the worker wakes it after 50 simulated ms.
  }
  const int reached = scheduler.now();
  EXPECT_GE(reached, 50);

  scheduler.stop();
  int result = -2;
  EXPECT_TRUE(finishesWithin(std::chrono::seconds(5), [&] { result = scheduler.wait(); }));
  EXPECT_EQ(result, 0);

  // The worker has left: nothing runs any more.
  const int stopped = scheduler.now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(scheduler.now(), stopped);
  EXPECT_GE(device.turns.size(), 50u);
  EXPECT_FALSE(spawned.turns.empty());

  scheduler.unschedule(&device);
  scheduler.unschedule(&spawned);
}

TEST(Worker, SleeperWokenByTheWorkerHasWaitedItsSimulatedTime)
{
  SimulationScheduler scheduler;
  scheduler.start();
  std::atomic<int> before{0};
  std::atomic<int> after{0};
  std::atomic<bool> woken{false};
  std::thread sleeper([&] {
    SimulationScheduler s;
    ConditionVariable condition;
    Lock* lock = s.lock();
    before = s.now();
    if (s.registerWakeUp(&condition, 20)) {
      woken = condition.wait(lock, 5000);
    }
    after = s.now();
    s.unlock();
  });
  sleeper.join();
  EXPECT_TRUE(woken);
  // Woken at the tick that reached its time; the worker may run on before it retakes the lock.
  EXPECT_GE(after - before, 20);
  scheduler.stop();
  EXPECT_TRUE(finishesWithin(std::chrono::seconds(5), [&] { scheduler.wait(); }));
}
