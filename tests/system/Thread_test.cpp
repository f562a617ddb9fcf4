#include "system/Thread.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QThread>
#include "ExecutableRun.h"
#include "ParkedByAStop.h"
#include "TempDir.h"
#include "system/ConditionVariable.h"
#include "system/Lock.h"
#include "system/system_delay.h"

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

namespace
{
  // A thread inside a locked section when it is told to stop, at a cancellation point.
  struct Section
  {
    tolm::Lock lock;
    bool guarded = false;
    void (*pause)() = nullptr;
    std::atomic<bool> inside{false};
    std::atomic<bool> stopAsked{false};
    std::atomic<bool> leftTheSection{false};
    std::atomic<bool> wentOn{false};
  };

  int pauseInASection(void* args)
  {
    Section* s = static_cast<Section*>(args);
    {
      std::unique_ptr<tolm::ScopedMutexLock> guard;
      if (s->guarded) {
        guard.reset(new tolm::ScopedMutexLock(&s->lock));
      } else {
        s->lock.lock();
      }
      s->inside = true;
      while (!s->stopAsked) {
      }
      s->pause();
      s->leftTheSection = true;
      if (!s->guarded) {
        s->lock.unlock();
      }
    }
    tolm::Thread::testStop();
    s->wentOn = true;
    return 0;
  }

  struct SectionCase
  {
    const char* name;
    void (*pause)();
    // Under a ScopedMutexLock, whose destructor lets go.
    bool guarded;
  };

  void PrintTo(const SectionCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class StopInASection : public ::testing::TestWithParam<SectionCase>
  {
  };
}

// A stop that comes while the thread holds a Lock would leave the lock held for good if it took
// effect at a cancellation point inside the section; it waits until the thread has let go.
TEST_P(StopInASection, TakesEffectOnceTheLockIsFree)
{
  const SectionCase& c = GetParam();
  Section s;
  s.pause = c.pause;
  s.guarded = c.guarded;
  auto thread = std::make_unique<Thread>(pauseInASection, &s);
  thread->run(1);
  ASSERT_TRUE(within5s([&] { return s.inside.load(); }));
  thread->stop();
  s.stopAsked = true;
  const bool ended = within5s([&] { return !thread->isRunning(); });
  if (!ended) {
    thread.release();  // still running: destroying it would wait for ever
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(s.leftTheSection) << "ended inside the locked section";
  EXPECT_FALSE(s.wentOn) << "the stop was lost";
  EXPECT_FALSE(lockedElsewhere(s.lock)) << "the lock was left held";
}

INSTANTIATE_TEST_SUITE_P(
    Thread, StopInASection,
    ::testing::Values(
        SectionCase{"sleep", []() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }, false},
        SectionCase{"file_write",
                    []() {
                      if (std::FILE* f = std::fopen("/dev/null", "w")) {
                        std::fputs("section\n", f);
                        std::fclose(f);
                      }
                    },
                    false},
        SectionCase{"sleep_under_a_guard",
                    []() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }, true}),
    [](const ::testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

namespace
{
  std::atomic<int> ownThreadCalls{0};

  int sleepsAndCounts(void*)
  {
    ++ownThreadCalls;
    tolm::delay(5);
    return 0;
  }

  struct WaitCase
  {
    const char* name;
    std::function<void()> call;
  };

  void PrintTo(const WaitCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class StopInALibraryCall : public ::testing::TestWithParam<WaitCase>
  {
  };

  // A sleep that destroys an object whose destructor sleeps too: the stop comes in one of them.
  struct SleepsWhenDestroyed
  {
    ~SleepsWhenDestroyed() { tolm::delay(100000); }
  };

  std::atomic<bool> caughtInside{false};
}

// Wherever the program is in the library's waits, the stop parks it there.
TEST_P(StopInALibraryCall, ParksTheThreadThere)
{
  tolm_test::ProgramTrace trace;
  trace.call = GetParam().call;
  tolm_test::expectParkedInTheCall(trace);
  EXPECT_FALSE(caughtInside) << "the program's catch (...) around the call ran";
}

INSTANTIATE_TEST_SUITE_P(
    Thread, StopInALibraryCall,
    ::testing::Values(
        WaitCase{"delay", []() { tolm::delay(100000); }},
        WaitCase{"real_delay", []() { tolm::realDelay(100000); }},
        WaitCase{"condition_wait",
                 []() {
                   tolm::Lock lock;
                   tolm::ConditionVariable condition;
                   tolm::ScopedMutexLock guard(&lock);
                   (void)condition.wait(&lock, -1);
                 }},
        WaitCase{"timed_condition_waits",
                 []() {
                   tolm::Lock lock;
                   tolm::ConditionVariable condition;
                   tolm::ScopedMutexLock guard(&lock);
                   (void)condition.wait(&lock, 5);
                 }},
        WaitCase{"test_stop_between_computations",
                 []() {
                   Thread::testStop();
                   const auto until = Clock::now() + std::chrono::milliseconds(2);
                   while (Clock::now() < until) {
                   }
                 }},
        // Its own Thread is stopped with it.
        WaitCase{"wait_for_its_own_thread",
                 []() {
                   Thread own(sleepsAndCounts, nullptr);
                   own.run(-1);
                   (void)own.wait();
                 }},
        WaitCase{"sleep_in_a_destructor", []() { SleepsWhenDestroyed sleeper; }},
        WaitCase{"sleep_inside_catch_all",
                 []() {
                   try {
                     tolm::delay(100000);
                   } catch (...) {
                     caughtInside = true;
                   }
                 }}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST(Thread, AParkedThreadsOwnThreadsEndWithIt)
{
  tolm_test::ProgramTrace trace;
  trace.call = []() {
    Thread own(sleepsAndCounts, nullptr);
    own.run(-1);
    (void)own.wait();
  };
  tolm_test::expectParkedInTheCall(trace);
  const int seen = ownThreadCalls;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(seen, 0);
  EXPECT_EQ(ownThreadCalls.load(), seen) << "the parked thread's own Thread runs on";
}

// A program that stops a Thread of its own and destroys it: the destructor returns at once,
// and the function runs no more.
TEST(Thread, AProgramsOwnThreadStoppedThenDestroyed)
{
  const auto start = Clock::now();
  {
    Thread own(sleepsAndCounts, nullptr);
    own.run(-1);
    ASSERT_TRUE(within5s([] { return ownThreadCalls.load() > 2; }));
    own.stop();
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  const int seen = ownThreadCalls;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ownThreadCalls.load(), seen);
}

namespace
{
  // Written by a thread and read by another without any lock.
  int sharedValue = 0;

  int writeSharedValue(void*)
  {
    sharedValue = 1;
    return 0;
  }

  // A Thread of ours writes; the main thread reads while it may still run, or once isRunning
  // has reported its end, which orders the read after everything the thread did.
  int readSharedValue(bool whileRunning)
  {
    Thread thread(writeSharedValue, nullptr);
    thread.run(1);
    // Long enough for the write to be done; a sleep orders nothing for the sanitizer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!whileRunning) {
      while (thread.isRunning()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const int seen = sharedValue;
    thread.wait();
    return seen == 1 ? 0 : 3;
  }

  // Qt's containers grow inside libQt6Core, which is not instrumented: the sanitizer sees only
  // the allocations and copies that Qt makes there, each with Qt's function as its caller, so a
  // rule naming those functions would hide these races. Each step is a call of its own, kept out
  // of line, so that the report names the thread's function whatever the optimisation.
  QString sharedString;
  QByteArray sharedBytes;
  std::atomic<bool> startTogether{false};
  // Each thread's count of steps, kept without ordering anything for the sanitizer (relaxed), so
  // that neither thread stops before the other has run beside it, however they are scheduled.
  std::atomic<int> steps[2];

  bool keepGoing(int self)
  {
    const int mine = steps[self].load(std::memory_order_relaxed) + 1;
    steps[self].store(mine, std::memory_order_relaxed);
    const int other = steps[1 - self].load(std::memory_order_relaxed);
    return mine < 20000 || (other < 20000 && mine < 200000);
  }

  void waitForTheOtherThread()
  {
    while (!startTogether.load()) {
    }
  }

  template <class Text>
  __attribute__((noinline)) void appendOnce(Text& text, const Text& piece)
  {
    text += piece;
  }

  void appendToSharedString(int self)
  {
    waitForTheOtherThread();
    const QString piece = QStringLiteral("a piece of text");
    while (keepGoing(self)) {
      appendOnce(sharedString, piece);
    }
  }

  void appendToSharedBytes(int self)
  {
    waitForTheOtherThread();
    const QByteArray piece("a piece of bytes");
    while (keepGoing(self)) {
      appendOnce(sharedBytes, piece);
    }
  }

  void readSharedBytes(int self)
  {
    waitForTheOtherThread();
    long sum = 0;
    while (keepGoing(self)) {
      if (!sharedBytes.isEmpty()) {
        sum += sharedBytes.constData()[0];
      }
    }
    sharedValue = static_cast<int>(sum & 1);
  }

  // Two QThreads started at once, then joined.
  int runTogether(void (*first)(int), void (*second)(int))
  {
    std::unique_ptr<QThread> a(QThread::create(first, 0));
    std::unique_ptr<QThread> b(QThread::create(second, 1));
    a->start();
    b->start();
    startTogether = true;
    a->wait();
    b->wait();
    return 0;
  }

  // A slot that the event loop runs, queued by a thread of ours that goes on writing what the
  // slot reads.
  std::atomic<bool> slotHasRead{false};

  void readSharedValueInASlot()
  {
    // Long enough for the writer to have written after its post; a sleep orders nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int seen = sharedValue;
    slotHasRead = seen >= 0;
    QCoreApplication::quit();
  }

  void queueTheSlotAndWrite()
  {
    QMetaObject::invokeMethod(QCoreApplication::instance(), readSharedValueInASlot, Qt::QueuedConnection);
    while (!slotHasRead.load()) {
      ++sharedValue;
    }
  }

  int slotReadsWhatAThreadWrites()
  {
    int argc = 1;
    char name[] = "test_system";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::unique_ptr<QThread> writer(QThread::create(queueTheSlotAndWrite));
    writer->start();
    app.exec();
    writer->wait();
    return 0;
  }

  struct RaceCase
  {
    const char* name;
    int (*child)();
    // A function of ours that the report must name; none when no report may come.
    const char* reportNames;
  };

  void PrintTo(const RaceCase& c, std::ostream* os)
  {
    *os << c.name;
  }

  class ThreadUnderThreadSanitizer : public ::testing::TestWithParam<RaceCase>
  {
  };
}

// Run with the suppressions of the ThreadSanitizer stage, a child reports each race planted
// between the program's own threads: every thread the program starts begins in libQt6Core, and
// Qt's containers and event loop run there too, so a rule that matched Qt's code there would hide
// the program's races. The end of a Thread that isRunning reports orders what the thread did
// before what follows, and then nothing is reported.
TEST_P(ThreadUnderThreadSanitizer, SuppressionsLeaveTheProgramsRacesVisible)
{
  const RaceCase& c = GetParam();
  if (std::getenv("TOLM_RACE_CHILD")) {
    std::exit(c.child());
  }
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a ThreadSanitizer build checks its suppressions";
#endif
  tolm_test::TempDir dir;
  const tolm_test::ExecutableResult r = tolm_test::runExecutable(
      tolm_test::thisExecutable(), {tolm_test::currentTestFilter()},
      {{"TOLM_RACE_CHILD", "1"},
       {"TSAN_OPTIONS", std::string("halt_on_error=1 exitcode=66 suppressions=") + TOLM_TSAN_SUPPRESSIONS}},
      60);
  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut);
  const bool reported = r.err.find("WARNING: ThreadSanitizer:") != std::string::npos;
  if (c.reportNames) {
    EXPECT_TRUE(reported) << r.err;
    EXPECT_NE(r.err.find(c.reportNames), std::string::npos) << r.err;
    EXPECT_EQ(r.exitCode, 66) << r.err;
  } else {
    EXPECT_FALSE(reported) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Thread, ThreadUnderThreadSanitizer,
    ::testing::Values(
        RaceCase{"read_while_it_may_run", [] { return readSharedValue(true); }, "writeSharedValue"},
        RaceCase{"read_after_its_end", [] { return readSharedValue(false); }, nullptr},
        RaceCase{"two_threads_append_to_one_qstring",
                 [] { return runTogether(appendToSharedString, appendToSharedString); },
                 "appendToSharedString"},
        RaceCase{"two_threads_append_to_one_qbytearray",
                 [] { return runTogether(appendToSharedBytes, appendToSharedBytes); },
                 "appendToSharedBytes"},
        RaceCase{"one_thread_grows_a_qbytearray_another_reads_it",
                 [] { return runTogether(appendToSharedBytes, readSharedBytes); }, "readSharedBytes"},
        RaceCase{"a_queued_slot_reads_what_a_thread_writes", slotReadsWhatAThreadWrites,
                 "readSharedValueInASlot"}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return std::string(info.param.name); });
