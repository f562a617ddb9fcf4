#include "system/Lock.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>
#include "Within.h"
#include "system/ConditionVariable.h"
#include "system/StopPoint.h"
#include "system/Thread.h"

using tolm::Lock;
using tolm::ScopedMutexLock;

namespace
{
  using tolm_test::within;

  // Holds a Lock on a thread of its own for as long as it lives.
  class HeldElsewhere
  {
  public:
    explicit HeldElsewhere(Lock& lock)
      : holder_([this, &lock] {
          lock.lock();
          held_ = true;
          (void)within(5000, [this] { return release_.load(); });
          lock.unlock();
        })
    {
      held = within(5000, [this] { return held_.load(); });
    }

    ~HeldElsewhere()
    {
      release_ = true;
      holder_.join();
    }

    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;

    // Whether the other thread took the lock in time.
    bool held = false;

  private:
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread holder_;
  };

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
  {
    HeldElsewhere holder(lock);
    ASSERT_TRUE(holder.held);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.tryLock());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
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

// How a thread's stops are held off across the Locks it holds: the hold-off belongs to the
// thread, from its first take to its last release, whatever the order of the releases.
namespace
{
  // Whether a stop (Thread::stop) would be held off at a stop point of this thread now.
  bool stopsHeldOff()
  {
    return !tolm::stopMayActHere();
  }

  enum class Op
  {
    LockA,
    LockB,
    UnlockA,
    UnlockB,
    TryLockB,         // B is free: taken
    TryLockBusy,      // held by another thread: refused
    WaitWithA,        // a timed-out wait on a ConditionVariable with A
    WaitWithB,
  };

  struct Step
  {
    Op op;
    // Whether stops are held off once the step is done.
    bool heldOff;
  };

  struct SequenceCase
  {
    const char* name;
    // The thread's state before its first take (the settings script holds stops off).
    bool startsHeldOff;
    std::vector<Step> steps;
  };

  void PrintTo(const SequenceCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class LockSequence : public ::testing::TestWithParam<SequenceCase>
  {
  };
}

TEST_P(LockSequence, HoldsStopsOffWhileAnyLockIsHeld)
{
  const SequenceCase& c = GetParam();
  Lock a;
  Lock b;
  Lock busy;
  HeldElsewhere holder(busy);
  ASSERT_TRUE(holder.held);

  // On a thread of its own, which starts with stops allowed.
  std::thread sequence([&] {
    std::unique_ptr<tolm::StopHoldOff> holdOff;
    if (c.startsHeldOff) {
      holdOff.reset(new tolm::StopHoldOff);
    }
    ASSERT_EQ(stopsHeldOff(), c.startsHeldOff);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      switch (c.steps[i].op) {
      case Op::LockA:
        a.lock();
        break;
      case Op::LockB:
        b.lock();
        break;
      case Op::UnlockA:
        a.unlock();
        break;
      case Op::UnlockB:
        b.unlock();
        break;
      case Op::TryLockB:
        ASSERT_TRUE(b.tryLock());
        break;
      case Op::TryLockBusy:
        ASSERT_FALSE(busy.tryLock());
        break;
      case Op::WaitWithA: {
        tolm::ConditionVariable condition;
        EXPECT_FALSE(condition.wait(&a, 5));
        break;
      }
      case Op::WaitWithB: {
        tolm::ConditionVariable condition;
        EXPECT_FALSE(condition.wait(&b, 5));
        break;
      }
      }
      EXPECT_EQ(stopsHeldOff(), c.steps[i].heldOff);
    }
  });
  sequence.join();

  // Every Lock of the sequence is free again.
  EXPECT_TRUE(tryLockFromAnotherThread(a));
  EXPECT_TRUE(tryLockFromAnotherThread(b));
}

INSTANTIATE_TEST_SUITE_P(
    Lock, LockSequence,
    ::testing::Values(
        SequenceCase{"released_innermost_first", false,
                     {{Op::LockA, true}, {Op::LockB, true}, {Op::UnlockB, true}, {Op::UnlockA, false}}},
        SequenceCase{"released_out_of_order", false,
                     {{Op::LockA, true}, {Op::LockB, true}, {Op::UnlockA, true}, {Op::UnlockB, false},
                      {Op::LockA, true}, {Op::UnlockA, false}}},
        SequenceCase{"taken_by_try_lock_and_released_out_of_order", false,
                     {{Op::LockA, true}, {Op::TryLockB, true}, {Op::UnlockA, true}, {Op::UnlockB, false}}},
        SequenceCase{"try_lock_refused_while_another_lock_is_held", false,
                     {{Op::LockA, true}, {Op::TryLockBusy, true}, {Op::UnlockA, false}}},
        SequenceCase{"try_lock_refused_with_no_lock_held", false, {{Op::TryLockBusy, false}}},
        SequenceCase{"wait_on_the_only_lock", false,
                     {{Op::LockA, true}, {Op::WaitWithA, true}, {Op::UnlockA, false}}},
        // B by tryLock: after blocking takes of A then B, taking A back at the end of the wait
        // is an order inversion to ThreadSanitizer; a tryLock orders nothing.
        SequenceCase{"wait_on_the_outer_lock", false,
                     {{Op::LockA, true}, {Op::TryLockB, true}, {Op::WaitWithA, true}, {Op::UnlockB, true},
                      {Op::UnlockA, false}}},
        SequenceCase{"wait_on_the_inner_lock_then_out_of_order", false,
                     {{Op::LockA, true}, {Op::LockB, true}, {Op::WaitWithB, true}, {Op::UnlockA, true},
                      {Op::UnlockB, false}}},
        // The thread's own choice to refuse stops outlives its Locks.
        SequenceCase{"thread_that_refuses_stops", true,
                     {{Op::LockA, true}, {Op::LockB, true}, {Op::UnlockA, true}, {Op::UnlockB, true},
                      {Op::TryLockBusy, true}}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

// A stop that comes while the thread waits on a ConditionVariable: the wait gives its lock up,
// but a thread that holds another Lock must not be ended there, or that Lock stays held for
// good (the simulation lock, and the window's close waits for it for ever).
namespace
{
  struct WaitCase
  {
    const char* name;
    // Takes B after A, and waits with B rather than A.
    bool holdsB;
    bool waitsWithB;
    // Where the stop takes effect.
    bool endedInTheWait;
  };

  void PrintTo(const WaitCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  struct Waiting
  {
    const WaitCase* c;
    Lock a;
    Lock b;
    tolm::ConditionVariable condition;
    std::atomic<bool> cameOut{false};
    std::atomic<bool> heldOffAfterTheWait{false};
    std::atomic<bool> heldOffWithOneLeft{false};
    std::atomic<bool> heldOffWithNoneLeft{true};
    std::atomic<bool> wentOn{false};
  };

  int waitWhileAStopComes(void* args)
  {
    Waiting* w = static_cast<Waiting*>(args);
    w->a.lock();
    // By tryLock, free as it is: a wait on A would otherwise be an order inversion to
    // ThreadSanitizer (A, then B, then A again at the end of the wait).
    if (w->c->holdsB && !w->b.tryLock()) {
      return 1;
    }
    w->condition.wait(w->c->waitsWithB ? &w->b : &w->a, -1);
    w->cameOut = true;
    w->heldOffAfterTheWait = stopsHeldOff();
    if (w->c->holdsB) {
      // Out of order: the outer Lock first.
      w->a.unlock();
      w->heldOffWithOneLeft = stopsHeldOff();
      w->b.unlock();
    } else {
      w->a.unlock();
    }
    w->heldOffWithNoneLeft = stopsHeldOff();
    tolm::Thread::testStop();
    w->wentOn = true;
    return 0;
  }

  class StopDuringAWait : public ::testing::TestWithParam<WaitCase>
  {
  };
}

TEST_P(StopDuringAWait, EndsTheThreadOnlyOutsideEveryLock)
{
  const WaitCase& c = GetParam();
  Waiting w;
  w.c = &c;
  Lock& waited = c.waitsWithB ? w.b : w.a;
  auto thread = std::make_unique<tolm::Thread>(waitWhileAStopComes, &w);
  thread->run(1);
  ASSERT_TRUE(within(5000, [&] {
    ScopedMutexLock guard(&waited);
    return w.condition.isWaiting();
  }));

  thread->stop();
  // A stop that may take effect in the wait does so at once; one that must not is given time
  // to go wrong. A loaded machine may take its time to deliver the stop.
  (void)within(c.endedInTheWait ? 5000 : 50, [&] { return !thread->isRunning(); });
  {
    ScopedMutexLock guard(&waited);
    w.condition.wakeOne();
  }
  const bool ended = within(5000, [&] { return !thread->isRunning(); });
  if (!ended) {
    thread.release();  // still running: destroying it would wait for ever
  }
  ASSERT_TRUE(ended);

  EXPECT_EQ(w.cameOut.load(), !c.endedInTheWait);
  if (!c.endedInTheWait) {
    EXPECT_TRUE(w.heldOffAfterTheWait);
    EXPECT_TRUE(w.heldOffWithOneLeft || !c.holdsB);
    EXPECT_FALSE(w.heldOffWithNoneLeft);
  }
  EXPECT_FALSE(w.wentOn) << "the stop was lost";
  // Whichever way it ended, the thread left no Lock held.
  EXPECT_TRUE(tryLockFromAnotherThread(w.a));
  EXPECT_TRUE(tryLockFromAnotherThread(w.b));
}

INSTANTIATE_TEST_SUITE_P(
    Lock, StopDuringAWait,
    ::testing::Values(WaitCase{"with_the_only_lock", false, false, true},
                      WaitCase{"with_the_outer_lock", true, false, false},
                      WaitCase{"with_the_inner_lock", true, true, false}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });
