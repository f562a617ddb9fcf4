#include "system/Lock.h"

#include "system/LockImpl.h"

namespace tolm
{
  thread_local const Lock* lockReleasedByCancelledWait = nullptr;

  Lock::Lock() : pimpl(new pImpl)
  {
  }

  Lock::~Lock()
  {
  }

  void Lock::lock()
  {
    pimpl->mutex.lock();
    if (lockReleasedByCancelledWait == this) {
      lockReleasedByCancelledWait = nullptr;
    }
  }

  bool Lock::tryLock()
  {
    if (!pimpl->mutex.tryLock()) {
      return false;
    }
    if (lockReleasedByCancelledWait == this) {
      lockReleasedByCancelledWait = nullptr;
    }
    return true;
  }

  void Lock::unlock()
  {
    if (lockReleasedByCancelledWait == this) {
      lockReleasedByCancelledWait = nullptr;
      return;
    }
    pimpl->mutex.unlock();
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
