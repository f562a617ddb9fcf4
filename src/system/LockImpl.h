#ifndef TOLM_LOCK_IMPL_H
#define TOLM_LOCK_IMPL_H

// The private state of Lock, shared with ConditionVariable, which waits on the same QMutex.
// Include only from the sources of those two classes.

#include <QMutex>
#include <pthread.h>
#include "system/Lock.h"

namespace tolm
{
  struct Lock::pImpl
  {
    QMutex mutex;
    // The holder's cancellation state from before it took the lock (while it holds the lock
    // its cancellation is disabled); written and read only by the holder.
    int holderCancelState = PTHREAD_CANCEL_ENABLE;
  };

  // A thread ended by Thread::stop inside ConditionVariable::wait leaves with the lock it waited
  // with released (the wait never takes it back). This names that lock while the thread unwinds,
  // so that a guard on its stack does not release the lock a second time, which could free it
  // from under the thread that holds it now.
  extern thread_local const Lock* lockReleasedByCancelledWait;
}

#endif
