#ifndef TOLM_THREAD_JOIN_H
#define TOLM_THREAD_JOIN_H

// The join of a QThread as ThreadSanitizer should see it. Qt learns that a thread has ended
// under a mutex of its own, in code the sanitizer does not instrument, so QThread::wait and
// isRunning order nothing for it, and everything a thread did looks unordered against what
// its joiner does next (destroying the thread object, process exit). The thread's body marks
// its end as it leaves (also when it is ended from outside), and whoever learns through Qt
// that the thread has ended marks the join. No-ops in other builds.

#if defined(__SANITIZE_THREAD__) && __has_include(<sanitizer/tsan_interface.h>)
#include <sanitizer/tsan_interface.h>
#define TOLM_ANNOTATE_JOIN 1
#endif

namespace tolm
{
  // thread: the thread object, the same key for both marks.
  inline void markThreadEnd(const void* thread)
  {
#ifdef TOLM_ANNOTATE_JOIN
    __tsan_release(const_cast<void*>(thread));
#else
    (void)thread;
#endif
  }

  inline void markThreadJoined(const void* thread)
  {
#ifdef TOLM_ANNOTATE_JOIN
    __tsan_acquire(const_cast<void*>(thread));
#else
    (void)thread;
#endif
  }

  // Marks the end of the thread keyed by thread when the scope of its body is left, by return
  // or by the unwinding of an ended thread. Nothing, not even a destructor, in other builds:
  // AddressSanitizer aborts in the cleanup of a cancelled thread's frame when frames below it
  // were unwound with their stack poison left in place.
#ifdef TOLM_ANNOTATE_JOIN
  class ThreadEndMark
  {
  public:
    explicit ThreadEndMark(const void* thread) : thread_(thread) {}
    ~ThreadEndMark() { markThreadEnd(thread_); }
    ThreadEndMark(const ThreadEndMark&) = delete;
    ThreadEndMark& operator=(const ThreadEndMark&) = delete;

  private:
    const void* thread_;
  };
#else
  class ThreadEndMark
  {
  public:
    explicit ThreadEndMark(const void*) {}
    ThreadEndMark(const ThreadEndMark&) = delete;
    ThreadEndMark& operator=(const ThreadEndMark&) = delete;
  };
#endif
}

#endif
