#include "system/ConditionVariable.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include "system/LockImpl.h"
#include "system/StopPoint.h"

namespace tolm
{
  // The platform's own condition rather than Qt's: a stop that ends a waiter inside Qt's wait
  // leaves Qt's internal mutex held for good, and every later wake blocks on it. Here the mutex
  // is ours to give back.
  struct ConditionVariable::pImpl
  {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    // Counts the wakes, under mutex: a waiter is woken when it changes, so that neither a
    // spurious return nor a wake made before the wait began counts as one.
    unsigned long long wakes = 0;
    // Guarded by the lock passed to wait, not atomic: wakes are made under the same lock.
    bool waiting = false;
    // Set when a stop parked a waiter: the wait it began never ends, so no other begins.
    std::atomic<bool> abandoned{false};

    pImpl()
    {
      pthread_mutex_init(&mutex, nullptr);
      pthread_condattr_t attributes;
      pthread_condattr_init(&attributes);
      pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
      pthread_cond_init(&condition, &attributes);
      pthread_condattr_destroy(&attributes);
    }

    ~pImpl()
    {
      pthread_cond_destroy(&condition);
      pthread_mutex_destroy(&mutex);
    }

    void wake(bool all)
    {
      pthread_mutex_lock(&mutex);
      ++wakes;
      if (all) {
        pthread_cond_broadcast(&condition);
      } else {
        pthread_cond_signal(&condition);
      }
      pthread_mutex_unlock(&mutex);
    }
  };

  ConditionVariable::ConditionVariable() : pimpl(new pImpl)
  {
  }

  ConditionVariable::~ConditionVariable()
  {
  }

  bool ConditionVariable::isWaiting() const
  {
    return pimpl->waiting;
  }

  bool ConditionVariable::wait(Lock* lock, int timeout_msec)
  {
    // One waiter at a time; the flag also stays set after a time-out until the next wake.
    if (!lock || pimpl->waiting || pimpl->abandoned) {
      return false;
    }
    pimpl->waiting = true;
    // -1 waits for ever; other negative time-outs wait no time at all.
    timespec deadline = {0, 0};
    if (timeout_msec != -1) {
      const long long msec = timeout_msec < 0 ? 0 : timeout_msec;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      const long long nsec = deadline.tv_nsec + (msec % 1000) * 1000000LL;
      deadline.tv_sec += static_cast<time_t>(msec / 1000 + nsec / 1000000000LL);
      deadline.tv_nsec = static_cast<long>(nsec % 1000000000LL);
    }

    pImpl& p = *pimpl;
    QMutex* held = &lock->pimpl->mutex;
    // The internal mutex is taken before the caller's lock is given up, and a wake needs both,
    // so none is missed in between.
    pthread_mutex_lock(&p.mutex);
    const unsigned long long wakes = p.wakes;
    held->unlock();
    // The caller's own lock is given up while it waits, so a stop may act when that is the
    // only Lock the thread holds; it then leaves the lock free.
    const bool woken = atStopPoint(
        [&] {
          int result = 0;
          while (p.wakes == wakes && result != ETIMEDOUT) {
            result = timeout_msec == -1 ? pthread_cond_wait(&p.condition, &p.mutex)
                                        : pthread_cond_timedwait(&p.condition, &p.mutex, &deadline);
          }
          return p.wakes != wakes;
        },
        [&] {
          p.abandoned = true;
          pthread_mutex_unlock(&p.mutex);
        },
        1);
    pthread_mutex_unlock(&p.mutex);
    held->lock();
    return woken;
  }

  void ConditionVariable::wakeOne()
  {
    pimpl->waiting = false;
    pimpl->wake(false);
  }

  void ConditionVariable::wakeAll()
  {
    pimpl->waiting = false;
    pimpl->wake(true);
  }
}
