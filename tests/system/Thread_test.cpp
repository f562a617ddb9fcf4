#include "system/Thread.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <thread>
#include "system/ConditionVariable.h"
#include "system/Lock.h"

using tolm::Thread;

namespace
{
  using Clock = std::chrono::steady_clock;

  int countCalls(void* args)
  {
    return ++*static_cast<std::atomic<int>*>(args);
  }

  // Returns -1 on every call: a result never ends the loop.
  int countAndFail(void* args)
  {
    ++*static_cast<std::atomic<int>*>(args);
    return -1;
  }

  struct Gate
  {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
  };

  int waitAtGate(void* args)
  {
    Gate* gate = static_cast<Gate*>(args);
    gate->entered = true;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!gate->open && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 7;
  }

  int sleepBriefly(void* args)
  {
    ++*static_cast<std::atomic<int>*>(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }

  template <class Predicate>
  bool within5s(Predicate done)
  {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (Clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
}

TEST(Thread, RunsTheFunctionTheGivenNumberOfTimes)
{
  std::atomic<int> calls(0);
  Thread thread(countCalls, &calls);
  thread.run(3);
  EXPECT_EQ(thread.wait(), 3);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_FALSE(thread.isRunning());
}

TEST(Thread, DefaultIsOneCallAndResultsDoNotEndTheLoop)
{
  std::atomic<int> once(0);
  Thread single(countCalls, &once);
  single.run();
  EXPECT_EQ(single.wait(), 1);
  EXPECT_EQ(once.load(), 1);

  std::atomic<int> calls(0);
  Thread failing(countAndFail, &calls);
  failing.run(5);
  EXPECT_EQ(failing.wait(), -1);
  EXPECT_EQ(calls.load(), 5);
}

TEST(Thread, WaitOnAThreadNeverStartedGivesMinusOne)
{
  std::atomic<int> calls(0);
  Thread thread(countCalls, &calls);
  const auto start = Clock::now();
  EXPECT_EQ(thread.wait(), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(thread.isRunning());
  EXPECT_EQ(calls.load(), 0);

  Thread zero(countCalls, &calls);
  zero.run(0);
  EXPECT_EQ(zero.wait(), -1);
  EXPECT_EQ(calls.load(), 0);
}

TEST(Thread, IsRunningWhileTheFunctionRuns)
{
  Gate gate;
  Thread thread(waitAtGate, &gate);
  EXPECT_FALSE(thread.isRunning());
  thread.run(1);
  ASSERT_TRUE(within5s([&] { return gate.entered.load(); }));
  EXPECT_TRUE(thread.isRunning());
  gate.open = true;
  EXPECT_EQ(thread.wait(), 7);
  EXPECT_FALSE(thread.isRunning());
}

TEST(Thread, StopEndsAnEndlessRun)
{
  std::atomic<int> calls(0);
  auto thread = std::make_unique<Thread>(sleepBriefly, &calls);
  thread->run(-1);
  ASSERT_TRUE(within5s([&] { return calls.load() >= 5; }));
  thread->stop();
  const bool ended = within5s([&] { return !thread->isRunning(); });
  if (!ended) {
    thread.release();  // still running: destroying it would wait for ever
  }
  ASSERT_TRUE(ended);
  const int after = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), after);
}

namespace
{
  struct Waiter
  {
    tolm::Lock lock;
    tolm::ConditionVariable cond;
    bool guarded = true;
  };

  // Both ways the system waits: under a scoped guard, and with lock and unlock by hand.
  int waitForever(void* args)
  {
    Waiter* w = static_cast<Waiter*>(args);
    if (w->guarded) {
      tolm::ScopedMutexLock guard(&w->lock);
      w->cond.wait(&w->lock, -1);
    } else {
      w->lock.lock();
      w->cond.wait(&w->lock, -1);
      w->lock.unlock();
    }
    return 0;
  }

  bool lockedElsewhere(tolm::Lock& lock)
  {
    bool taken = false;
    std::thread other([&] {
      taken = lock.tryLock();
      if (taken) {
        lock.unlock();
      }
    });
    other.join();
    return !taken;
  }
}

// The window's close ends the program thread, holding the lock the thread waits with. The
// ended thread must leave that lock to its holder, not release it on the way out.
TEST(Thread, StopInAWaitLeavesTheLockWithItsHolder)
{
  for (bool guarded : {true, false}) {
    Waiter w;
    w.guarded = guarded;
    auto thread = std::make_unique<Thread>(waitForever, &w);
    thread->run(1);
    ASSERT_TRUE(within5s([&] {
      tolm::ScopedMutexLock guard(&w.lock);
      return w.cond.isWaiting();
    }));

    w.lock.lock();
    thread->stop();
    const bool ended = within5s([&] { return !thread->isRunning(); });
    if (!ended) {
      thread.release();  // still running: destroying it would wait for ever
    }
    ASSERT_TRUE(ended) << guarded;
    EXPECT_TRUE(lockedElsewhere(w.lock)) << guarded;
    w.lock.unlock();
    EXPECT_FALSE(lockedElsewhere(w.lock)) << guarded;

    // The abandoned condition can still be woken and destroyed without blocking.
    auto woken = std::async(std::launch::async, [&] {
      tolm::ScopedMutexLock guard(&w.lock);
      w.cond.wakeOne();
      w.cond.wakeAll();
      return !w.cond.isWaiting();
    });
    ASSERT_EQ(woken.wait_for(std::chrono::seconds(5)), std::future_status::ready) << guarded;
    EXPECT_TRUE(woken.get());
    EXPECT_FALSE(w.cond.wait(&w.lock, 10));
  }
}
