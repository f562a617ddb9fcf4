#include "system/Lock.h"

#include "system/LockImpl.h"

#include <pthread.h>

namespace tolm
{
  thread_local const Lock* lockReleasedByCancelledWait = nullptr;

  Lock::Lock() : pimpl(new pImpl)
  {
  }

  Lock::~Lock()
  {
  }

  // A thread is never ended while it holds a Lock: whatever the lock guards would be left
  // half changed and the lock held for good. Thread::stop, or QThread::terminate, is a
  // deferred cancellation on Linux; it is held off from the take to the release and takes
  // effect at the thread's next cancellation point after that (Thread::testStop, a wait, a
  // sleep, I/O). A wait on a ConditionVariable gives the lock up and may end the thread.
  void Lock::lock()
  {
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    pimpl->mutex.lock();
    pimpl->holderCancelState = previous;
    if (lockReleasedByCancelledWait == this) {
      lockReleasedByCancelledWait = nullptr;
    }
  }

  bool Lock::tryLock()
  {
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    if (!pimpl->mutex.tryLock()) {
      pthread_setcancelstate(previous, nullptr);
      return false;
    }
    pimpl->holderCancelState = previous;
    if (lockReleasedByCancelledWait == this) {
      lockReleasedByCancelledWait = nullptr;
    }
    return true;
  }

  // Not itself a cancellation point: it runs in guards' destructors, through which ending the
  // thread would abort the process.
  void Lock::unlock()
  {
    if (lockReleasedByCancelledWait == this) {
      lockReleasedByCancelledWait = nullptr;
      return;
    }
    const int previous = pimpl->holderCancelState;
    pimpl->mutex.unlock();
    pthread_setcancelstate(previous, nullptr);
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
