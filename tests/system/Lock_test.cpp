/*
 * Checks mutual exclusion in two ways: tryLock probes whether a lock is free, and a plain shared
 * counter shows lost updates. Atomic flags pass control between the test and the holding thread,
 * and waits on a flag are bounded, so a missed signal fails instead of hanging.
 */
#include "system/Lock.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

using tolm::Lock;
using tolm::ScopedMutexLock;

namespace
{
  // Waits at most 5 s for the flag.
  bool waitFor(const std::atomic<bool>& flag)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag.load()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Probes from a fresh thread and gives the lock back on that same thread, as a mutex belongs to
  // the thread that took it. The join orders the write of taken before the read.
  bool tryLockFromAnotherThread(Lock& lock)
  {
    bool taken = false;
    std::thread other([&] {
      taken = lock.tryLock();
      if (taken) {
        lock.unlock();
      }
    });
    other.join();
    return taken;
  }
}

TEST(Lock, TryLockFailsAtOnceWhileAnotherThreadHoldsIt)
{
  Lock lock;
  std::atomic<bool> held(false);
  std::atomic<bool> release(false);
  std::thread holder([&] {
    lock.lock();
    held = true;
    waitFor(release);
    lock.unlock();
  });
  ASSERT_TRUE(waitFor(held));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.tryLock());
  // The holder lets go after 5 s at the latest, so a tryLock that blocked until then would exceed
  // this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

  release = true;
  holder.join();
  EXPECT_TRUE(lock.tryLock());
  lock.unlock();
}

TEST(Lock, IsNotRecursive)
{
  Lock lock;
  lock.lock();
  EXPECT_FALSE(lock.tryLock());
  lock.unlock();
  EXPECT_TRUE(lock.tryLock());
  lock.unlock();
}

TEST(Lock, ScopedMutexLockHoldsForItsScope)
{
  Lock lock;
  {
    ScopedMutexLock guard(&lock);
    EXPECT_FALSE(tryLockFromAnotherThread(lock));
  }
  EXPECT_TRUE(tryLockFromAnotherThread(lock));
}

TEST(Lock, ExcludesConcurrentUpdates)
{
  Lock lock;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 100000; ++i) {
      ScopedMutexLock guard(&lock);
      // Unguarded, both threads could read the same value and store the same sum, leaving the
      // total below 200000.
      counter = counter + 1;
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 200000);
}
