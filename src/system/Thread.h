#ifndef TOLM_THREAD_H
#define TOLM_THREAD_H

// A thread that calls a plain function a given number of times, yielding between calls.

#include <memory>

namespace tolm
{
  class Thread
  {
  public:
    Thread(int (*function)(void*), void* args);
    // Waits without limit for the thread to end.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // times -1 runs the function INT_MAX times.
    void run(int times = 1);
    // Terminates the thread. On Linux this is deferred cancellation: the thread ends at its next
    // wait, sleep or I/O call (its stack is unwound, so scoped locks are released), not in the
    // middle of a computation that makes none; such a thread runs on until it makes one. A
    // thread that holds a Lock is ended only once it holds none (see Lock).
    void stop();
    // Ends the calling thread here when a stop has come that may take effect now (it was held
    // off while the thread held a Lock; while it holds one this does nothing). Never from a
    // destructor: ending a thread there aborts the process.
    static void testStop();
    // The function's last result, -1 if it never ran.
    int wait();
    bool isRunning() const;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
