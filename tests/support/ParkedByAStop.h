#ifndef TOLM_TEST_PARKED_BY_A_STOP_H
#define TOLM_TEST_PARKED_BY_A_STOP_H

// A program's function stopped (Thread::stop) while it makes one of the library's blocking
// calls, as the window's close stops a robot program. The stop must end the thread inside that
// call for good: nothing of the function runs afterwards, neither the rest of its code nor its
// destructors nor its catch (...), and the thread counts as ended, so that wait and the
// Thread's destructor return.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include "Within.h"
#include "system/Thread.h"

namespace tolm_test
{
  struct ProgramTrace
  {
    // The blocking call, made again and again.
    std::function<void()> call;
    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> caught{false};
    std::atomic<bool> returned{false};
  };

  // Records that a destructor of the program ran.
  struct DestructorWitness
  {
    ProgramTrace* trace;
    ~DestructorWitness() { trace->destroyed = true; }
  };

  inline int callUntilStopped(void* args)
  {
    ProgramTrace* trace = static_cast<ProgramTrace*>(args);
    try {
      DestructorWitness witness{trace};
      for (;;) {
        ++trace->calls;
        trace->call();
      }
    } catch (...) {
      trace->caught = true;
      throw;
    }
    trace->returned = true;
    return 0;
  }

  // Runs call in a Thread, stops it once inside, and checks that it was parked there.
  inline void expectParkedInTheCall(ProgramTrace& trace)
  {
    auto thread = std::make_unique<tolm::Thread>(callUntilStopped, &trace);
    thread->run(1);
    ASSERT_TRUE(within(5000, [&] { return trace.calls.load() > 0; }));
    // Well inside the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    thread->stop();
    const bool ended = within(5000, [&] { return !thread->isRunning(); });
    if (!ended) {
      (void)thread.release();  // still running: destroying it would wait for ever
    }
    ASSERT_TRUE(ended) << "the stop did not end the thread";
    const int calls = trace.calls;
    EXPECT_EQ(thread->wait(), -1);
    // Destroying the Thread returns too, and the thread stays where it was.
    thread.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(trace.calls.load(), calls) << "the program went on after the stop";
    EXPECT_FALSE(trace.destroyed) << "a destructor of the program ran after the stop";
    EXPECT_FALSE(trace.caught) << "a catch of the program ran after the stop";
    EXPECT_FALSE(trace.returned);
  }
}

#endif
