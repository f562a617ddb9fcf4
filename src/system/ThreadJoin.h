#ifndef TOLM_THREAD_JOIN_H
#define TOLM_THREAD_JOIN_H

// The join of a QThread as ThreadSanitizer should see it. Qt learns that a thread has ended
// under a mutex of its own, in code the sanitizer does not instrument, so QThread::wait and
// isRunning order nothing for it, and everything a thread did looks unordered against what
// its joiner does next (destroying the thread object, process exit). The thread marks its end
// as it finishes or is parked (ThreadEnd), and whoever learns that it has ended marks the
// join. No-ops in other builds.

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
}

#endif
