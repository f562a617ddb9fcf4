#include "system/Thread.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <climits>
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
  };

  int waitForever(void* args)
  {
    Waiter* w = static_cast<Waiter*>(args);
    tolm::ScopedMutexLock guard(&w->lock);
    w->cond.wait(&w->lock, -1);
    return 0;
  }
}

// The window's close ends the program thread while it waits in delay; the lock it waited with
// must be free afterwards.
TEST(Thread, StopEndsAThreadWaitingOnAConditionAndFreesItsLock)
{
  Waiter w;
  auto thread = std::make_unique<Thread>(waitForever, &w);
  thread->run(1);
  ASSERT_TRUE(within5s([&] {
    tolm::ScopedMutexLock guard(&w.lock);
    return w.cond.isWaiting();
  }));
  {
    tolm::ScopedMutexLock guard(&w.lock);
    thread->stop();
  }
  const bool ended = within5s([&] { return !thread->isRunning(); });
  if (!ended) {
    thread.release();
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(w.lock.tryLock());
  w.lock.unlock();
}
