#include "system/ConditionVariable.h"

#include <QDeadlineTimer>
#include <QWaitCondition>
#include "system/LockImpl.h"

namespace tolm
{
  struct ConditionVariable::pImpl
  {
    QWaitCondition condition;
    // Guarded by the lock passed to wait, not atomic: wakes are made under the same lock.
    bool waiting = false;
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
    if (!lock || pimpl->waiting) {
      return false;
    }
    pimpl->waiting = true;
    if (timeout_msec == -1) {
      return pimpl->condition.wait(&lock->pimpl->mutex,
                                   QDeadlineTimer(QDeadlineTimer::Forever));
    }
    // Other negative time-outs wait no time at all rather than for ever.
    const qint64 msec = timeout_msec < 0 ? 0 : timeout_msec;
    return pimpl->condition.wait(&lock->pimpl->mutex, QDeadlineTimer(msec));
  }

  void ConditionVariable::wakeOne()
  {
    pimpl->waiting = false;
    pimpl->condition.wakeOne();
  }

  void ConditionVariable::wakeAll()
  {
    pimpl->waiting = false;
    pimpl->condition.wakeAll();
  }
}
