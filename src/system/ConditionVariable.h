#ifndef TOLM_CONDITION_VARIABLE_H
#define TOLM_CONDITION_VARIABLE_H

// A wait condition that accepts one waiter at a time. The waiting flag is cleared only by a
// wake, not by a time-out: after a timed-out wait, further waits return false at once.

#include <memory>

namespace tolm
{
  class Lock;

  class ConditionVariable
  {
  public:
    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    bool isWaiting() const;
    // The caller holds lock; timeout_msec -1 waits without limit. True when woken.
    bool wait(Lock* lock, int timeout_msec = -1);
    void wakeOne();
    void wakeAll();

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
