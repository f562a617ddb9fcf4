#ifndef TOLM_LOCK_H
#define TOLM_LOCK_H

// A non-recursive mutex on Qt's: a thread that takes a Lock it holds blocks for ever. A thread
// that holds any Lock is not ended by Thread::stop until it has let go of the last one, in
// whatever order it lets them go (see StopPoint). No operation here is a stop point, so
// unlock may be called from a destructor.

#include <memory>

namespace tolm
{
  class ConditionVariable;

  class Lock
  {
  public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock();
    bool tryLock();
    void unlock();

  private:
    friend class ConditionVariable;
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };

  // Holds a Lock for a scope.
  class ScopedMutexLock
  {
  public:
    explicit ScopedMutexLock(Lock* lock);
    ~ScopedMutexLock();
    ScopedMutexLock(const ScopedMutexLock&) = delete;
    ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

  private:
    Lock* lock_;
  };
}

#endif
