#ifndef TOLM_LOCK_IMPL_H
#define TOLM_LOCK_IMPL_H

// The private state of Lock, shared with ConditionVariable, which waits with the same QMutex.
// Include only from the sources of those two classes.

#include <QMutex>
#include "system/Lock.h"

namespace tolm
{
  struct Lock::pImpl
  {
    QMutex mutex;
  };
}

#endif
