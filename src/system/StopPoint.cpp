#include "system/StopPoint.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <pthread.h>
#include <thread>
#include "system/ThreadJoin.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#define TOLM_ASAN_STACK 1
#endif

namespace tolm
{
  namespace
  {
    // The calling thread's standing; the cancellation state is derived from it alone.
    thread_local int locksHeld = 0;
    thread_local int holdOffs = 0;
    // The Locks the open stop point allows, -1 while none is open.
    thread_local int openLocksAllowed = -1;
    thread_local ThreadEnd* endHere = nullptr;
#ifdef TOLM_ASAN_STACK
    // The lowest address of this thread's stack, once known.
    thread_local char* stackLow = nullptr;
    // Below a handler that knows no better: far more than the frames of any blocking step.
    const std::size_t UnwoundStackGuess = 64 * 1024;
#endif
    thread_local int processThreadStarts = 0;
    std::atomic<ParkHook> parkHook{nullptr};

    void applyStanding()
    {
      const bool open = openLocksAllowed >= 0 && holdOffs == 0 && locksHeld <= openLocksAllowed;
      pthread_setcancelstate(open ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, nullptr);
    }
  }

  void beginStoppableBody(ThreadEnd* end)
  {
    endHere = end;
#ifdef TOLM_ASAN_STACK
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      void* low = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
        stackLow = static_cast<char*>(low);
      }
      pthread_attr_destroy(&attributes);
    }
#endif
    // Qt lets a thread be cancelled from the start of its body; from here on only stop points do.
    applyStanding();
  }

  bool stopMayActHere(int locks_allowed)
  {
    return holdOffs == 0 && locksHeld <= locks_allowed;
  }

  void lockTakenHere()
  {
    ++locksHeld;
    applyStanding();
  }

  void lockLetGoHere()
  {
    if (locksHeld > 0) {
      --locksHeld;
    }
    applyStanding();
  }

  int locksHeldHere()
  {
    return locksHeld;
  }

  StopHoldOff::StopHoldOff()
  {
    ++holdOffs;
    applyStanding();
  }

  StopHoldOff::~StopHoldOff()
  {
    --holdOffs;
    applyStanding();
  }

  void parkThisThread()
  {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    const ParkHook hook = parkHook.load();
    if (endHere && (!hook || hook(endHere))) {
      endHere->parked();
    }
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }

  void stopPointHere()
  {
    atStopPoint([]() { pthread_testcancel(); });
  }

  const ThreadEnd* startingThreadEnd()
  {
    return processThreadStarts > 0 ? nullptr : endHere;
  }

  ProcessThreadStart::ProcessThreadStart()
  {
    ++processThreadStarts;
  }

  ProcessThreadStart::~ProcessThreadStart()
  {
    --processThreadStarts;
  }

  void setParkHook(ParkHook hook)
  {
    parkHook.store(hook);
  }

  namespace stop_detail
  {
    Opening::Opening(int locks_allowed) : previous_(openLocksAllowed)
    {
      openLocksAllowed = locks_allowed;
      applyStanding();
    }

    Opening::~Opening()
    {
      openLocksAllowed = previous_;
      applyStanding();
    }

    void clearUnwoundStack(const void* handler_frame)
    {
#ifdef TOLM_ASAN_STACK
      char* const top = static_cast<char*>(const_cast<void*>(handler_frame));
      char* low = top - UnwoundStackGuess;
      if (stackLow && stackLow < top) {
        low = stackLow;
      }
      __asan_unpoison_memory_region(low, static_cast<std::size_t>(top - low));
#else
      (void)handler_frame;
#endif
    }
  }

  void ThreadEnd::starting()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
    finished_ = false;
    parked_ = false;
  }

  void ThreadEnd::finished()
  {
    markThreadEnd(this);
    // Told under the mutex: a waiter that sees the flag may go on to destroy this object.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  void ThreadEnd::parked()
  {
    markThreadEnd(this);
    // Told under the mutex: a waiter that sees the flag may go on to destroy this object.
    std::lock_guard<std::mutex> lock(mutex_);
    parked_ = true;
    changed_.notify_all();
  }

  bool ThreadEnd::isParked() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (parked_) {
      markThreadJoined(this);
    }
    return parked_;
  }

  bool ThreadEnd::isPending() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool pending = started_ && !finished_ && !parked_;
    if (!pending) {
      markThreadJoined(this);
    }
    return pending;
  }

  bool ThreadEnd::wait(QDeadlineTimer deadline)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ended = [this] { return !started_ || finished_ || parked_; };
    // A stop that ends the waiting thread inside the wait leaves it holding the mutex again.
    const bool done = atStopPoint(
        [&] {
          if (deadline.isForever()) {
            changed_.wait(lock, ended);
            return true;
          }
          return changed_.wait_until(lock, deadline.deadline<std::chrono::steady_clock>(), ended);
        },
        [&] { lock.unlock(); });
    if (done) {
      markThreadJoined(this);
    }
    return done;
  }
}
