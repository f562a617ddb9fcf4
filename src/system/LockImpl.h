#ifndef TOLM_LOCK_IMPL_H
#define TOLM_LOCK_IMPL_H

// The private state of Lock, shared with ConditionVariable, which waits on the same QMutex, and
// the calling thread's count of the Locks it holds. Include only from the sources of those two
// classes.

#include <QMutex>
#include "system/Lock.h"

namespace tolm
{
  struct Lock::pImpl
  {
    QMutex mutex;
  };

  // The Locks this thread holds, and its cancellation state from before it took the first of
  // them: stops are held off for the thread as long as it holds any Lock, whatever the order
  // in which it lets them go.
  extern thread_local int locksHeldHere;
  extern thread_local int cancelStateBeforeLocks;

  // A thread ended by Thread::stop inside ConditionVariable::wait leaves with the lock it waited
  // with released (the wait never takes it back). This names that lock while the thread unwinds,
  // so that a guard on its stack does not release the lock a second time, which could free it
  // from under the thread that holds it now.
  extern thread_local const Lock* lockReleasedByCancelledWait;
}

#endif
