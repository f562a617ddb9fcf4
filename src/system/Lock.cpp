#include "system/Lock.h"

#include "system/LockImpl.h"

#include <pthread.h>

namespace tolm
{
  thread_local int locksHeldHere = 0;
  thread_local int cancelStateBeforeLocks = PTHREAD_CANCEL_ENABLE;
  thread_local const Lock* lockReleasedByCancelledWait = nullptr;

  namespace
  {
    // Before a take: the thread's first Lock turns its cancellation off.
    void holdOffStops()
    {
      if (locksHeldHere == 0) {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelStateBeforeLocks);
      }
    }

    // After a take that failed: as it was, unless the thread holds another Lock.
    void endHoldOffUnlessHeld()
    {
      if (locksHeldHere == 0) {
        pthread_setcancelstate(cancelStateBeforeLocks, nullptr);
      }
    }

    // After a release: the thread's last Lock gives its cancellation back as it was before the
    // first.
    void lockLetGo()
    {
      if (locksHeldHere > 0 && --locksHeldHere == 0) {
        pthread_setcancelstate(cancelStateBeforeLocks, nullptr);
      }
    }
  }

  Lock::Lock() : pimpl(new pImpl)
  {
  }

  Lock::~Lock()
  {
  }

  // A thread is never ended while it holds a Lock: whatever the lock guards would be left
  // half changed and the lock held for good. Thread::stop, or QThread::terminate, is a
  // deferred cancellation on Linux; it is held off from the thread's first take to its last
  // release and takes effect at the thread's next cancellation point after that
  // (Thread::testStop, a wait, a sleep, I/O). A wait on a ConditionVariable gives its lock up
  // and may end the thread when that lock is the only one it holds.
  void Lock::lock()
  {
    holdOffStops();
    pimpl->mutex.lock();
    ++locksHeldHere;
    if (lockReleasedByCancelledWait == this) {
      lockReleasedByCancelledWait = nullptr;
    }
  }

  bool Lock::tryLock()
  {
    holdOffStops();
    if (!pimpl->mutex.tryLock()) {
      endHoldOffUnlessHeld();
      return false;
    }
    ++locksHeldHere;
    if (lockReleasedByCancelledWait == this) {
      lockReleasedByCancelledWait = nullptr;
    }
    return true;
  }

  // Not a cancellation point: it runs in guards' destructors, through which ending the thread
  // would abort the process.
  void Lock::unlock()
  {
    if (lockReleasedByCancelledWait == this) {
      lockReleasedByCancelledWait = nullptr;
      return;
    }
    pimpl->mutex.unlock();
    lockLetGo();
  }

  ScopedMutexLock::ScopedMutexLock(Lock* lock) : lock_(lock)
  {
    if (lock_) {
      lock_->lock();
    }
  }

  ScopedMutexLock::~ScopedMutexLock()
  {
    if (lock_) {
      lock_->unlock();
    }
  }
}
