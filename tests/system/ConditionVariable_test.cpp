/*
 * Checks that a condition takes one waiter at a time, marked by a flag that isWaiting() reads. A
 * wait that finds the flag set returns false at once, and a wake clears it. The two-thread tests
 * poll with waitForWaiter() until the other thread waits, wake it under the lock, and join before
 * reading its result.
 */
#include "system/ConditionVariable.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>
#include "system/Lock.h"

using tolm::ConditionVariable;
using tolm::Lock;
using tolm::ScopedMutexLock;

namespace
{
  using Clock = std::chrono::steady_clock;

  long long msecSince(Clock::time_point start)
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  // Waits at most 5 s until the condition has a waiter, checking under the lock.
  bool waitForWaiter(Lock& lock, ConditionVariable& cond)
  {
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      {
        // The waiter thread holds the lock until its wait() gives it up, so a set flag seen here
        // means the wait has begun and a wake cannot come too early.
        ScopedMutexLock guard(&lock);
        if (cond.isWaiting()) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
}

TEST(ConditionVariable, TimedOutWaitKeepsTheFlagUntilTheNextWake)
{
  Lock lock;
  ConditionVariable cond;
  ScopedMutexLock guard(&lock);
  EXPECT_FALSE(cond.isWaiting());

  auto start = Clock::now();
  EXPECT_FALSE(cond.wait(&lock, 10));
  // The cast to milliseconds drops the fraction, so a wait ending just short of 10 ms reads as 9.
  EXPECT_GE(msecSince(start), 9);
  EXPECT_LT(msecSince(start), 2000);
  EXPECT_TRUE(cond.isWaiting());

  start = Clock::now();
  EXPECT_FALSE(cond.wait(&lock, 1000));  // refused at once: the flag is still set
  EXPECT_LT(msecSince(start), 500);

  cond.wakeOne();
  EXPECT_FALSE(cond.isWaiting());
  start = Clock::now();
  EXPECT_FALSE(cond.wait(&lock, 10));  // blocks again
  EXPECT_GE(msecSince(start), 9);

  cond.wakeAll();
  EXPECT_FALSE(cond.isWaiting());
}

TEST(ConditionVariable, WakeReachesAWaiterAndTheLockIsHeldAgain)
{
  Lock lock;
  ConditionVariable cond;
  std::atomic<int> result(-1);
  std::atomic<bool> held_after(false);

  std::thread waiter([&] {
    lock.lock();
    result = cond.wait(&lock, 5000) ? 1 : 0;
    // Had wait() returned without the lock, tryLock() would succeed and held_after would be false.
    held_after = !lock.tryLock();
    lock.unlock();
  });

  ASSERT_TRUE(waitForWaiter(lock, cond));
  {
    ScopedMutexLock guard(&lock);
    cond.wakeOne();
  }
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(held_after.load());
  EXPECT_FALSE(cond.isWaiting());
}

TEST(ConditionVariable, SecondWaiterIsRefusedAndWakeAllReleasesTheFirst)
{
  Lock lock;
  ConditionVariable cond;
  std::atomic<int> result(-1);

  std::thread waiter([&] {
    ScopedMutexLock guard(&lock);
    result = cond.wait(&lock, 5000) ? 1 : 0;
  });
  ASSERT_TRUE(waitForWaiter(lock, cond));

  {
    ScopedMutexLock guard(&lock);
    const auto start = Clock::now();
    // Being refused must not disturb the first waiter, whose result still has to become 1 through
    // the wakeAll() below.
    EXPECT_FALSE(cond.wait(&lock, 1000));
    EXPECT_LT(msecSince(start), 500);
    cond.wakeAll();
  }
  waiter.join();
  EXPECT_EQ(result.load(), 1);
}

TEST(ConditionVariable, WaitWithoutALockIsRefused)
{
  ConditionVariable cond;
  EXPECT_FALSE(cond.wait(nullptr, 10));
  EXPECT_FALSE(cond.isWaiting());
}
