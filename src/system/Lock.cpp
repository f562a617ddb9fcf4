#include "system/Lock.h"

#include "system/LockImpl.h"

namespace tolm
{
  Lock::Lock() : pimpl(new pImpl)
  {
  }

  Lock::~Lock()
  {
  }

  void Lock::lock()
  {
    pimpl->mutex.lock();
  }

  bool Lock::tryLock()
  {
    return pimpl->mutex.tryLock();
  }

  void Lock::unlock()
  {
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
