#include "system/Lock.h"

#include "system/LockImpl.h"
#include "system/StopPoint.h"

namespace tolm
{
  Lock::Lock() : pimpl(new pImpl)
  {
  }

  Lock::~Lock()
  {
  }

  // A thread is never ended while it holds a Lock: whatever the lock guards would be left half
  // changed and the lock held for good. The count belongs to the thread, so the order in which
  // it lets its Locks go does not matter; the stop points ask it (see StopPoint).
  void Lock::lock()
  {
    pimpl->mutex.lock();
    lockTakenHere();
  }

  bool Lock::tryLock()
  {
    if (!pimpl->mutex.tryLock()) {
      return false;
    }
    lockTakenHere();
    return true;
  }

  void Lock::unlock()
  {
    pimpl->mutex.unlock();
    lockLetGoHere();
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
