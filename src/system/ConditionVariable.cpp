#include "system/ConditionVariable.h"

#include <atomic>
#include <pthread.h>
#include <QDeadlineTimer>
#include <QWaitCondition>
#include <QtCore/qtsan_impl.h>
#include "system/LockImpl.h"

namespace tolm
{
  struct ConditionVariable::pImpl
  {
    QWaitCondition* condition = new QWaitCondition;
    // Guarded by the lock passed to wait, not atomic: wakes are made under the same lock.
    bool waiting = false;
    // Set when a waiter was ended by Thread::stop: the condition's internal mutex then stays
    // with the ended thread, so the condition is neither signalled nor destroyed again.
    std::atomic<bool> abandoned{false};

    ~pImpl()
    {
      if (!abandoned) {
        delete condition;
      }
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
    const QDeadlineTimer deadline =
        timeout_msec == -1 ? QDeadlineTimer(QDeadlineTimer::Forever)
                           : QDeadlineTimer(static_cast<qint64>(timeout_msec < 0 ? 0 : timeout_msec));
    // The wait releases and retakes the mutex inside Qt's library, where ThreadSanitizer cannot
    // see it; tell it here, as Qt's inline lock and unlock do (no-ops in other builds).
    QMutex* mutex = &lock->pimpl->mutex;
    // Without the lock while it waits, the thread may be ended there as it could be before it
    // took its first Lock, but only when this is the only Lock it holds: ended with another one
    // held, that one would be left held for good.
    const bool onlyLockHeld = locksHeldHere == 1;
    QtTsan::mutexPreUnlock(mutex, 0u);
    QtTsan::mutexPostUnlock(mutex, 0u);
    // Left other than by returning only when Thread::stop ends this thread inside the wait
    // (a forced unwind): the lock is free then and this thread no longer holds it. A guard
    // rather than a catch, since the unwind carries no exception object to bind to.
    struct CancelledWaitGuard
    {
      pImpl* state;
      Lock* lock;
      bool returned = false;
      ~CancelledWaitGuard()
      {
        if (!returned) {
          state->abandoned = true;
          lockReleasedByCancelledWait = lock;
          if (locksHeldHere > 0) {
            --locksHeldHere;
          }
        }
      }
    } guard{pimpl.get(), lock};
    if (onlyLockHeld) {
      pthread_setcancelstate(cancelStateBeforeLocks, nullptr);
    }
    const bool woken = pimpl->condition->wait(mutex, deadline);
    if (onlyLockHeld) {
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    }
    guard.returned = true;
    QtTsan::mutexPreLock(mutex, 0u);
    QtTsan::mutexPostLock(mutex, 0u, 0);
    return woken;
  }

  void ConditionVariable::wakeOne()
  {
    pimpl->waiting = false;
    if (!pimpl->abandoned) {
      pimpl->condition->wakeOne();
    }
  }

  void ConditionVariable::wakeAll()
  {
    pimpl->waiting = false;
    if (!pimpl->abandoned) {
      pimpl->condition->wakeAll();
    }
  }
}
