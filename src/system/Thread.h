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
    // Waits without limit for the thread to end (a parked thread counts as ended; its Qt
    // object is then left, not destroyed).
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // times -1 runs the function INT_MAX times.
    void run(int times = 1);
    // Ends the thread without unwinding the function: between two calls of the function it
    // simply runs no more; inside one, the stop acts at the thread's next stop point, one of
    // the library's blocking steps (delay, a ConditionVariable wait, a connection's receive or
    // send, testStop, wait, MarkerDrawer::lock and the like) made while it holds no Lock, and
    // parks the thread there: it never returns into the function, so no destructor, handler or
    // catch of the function runs after that. A function that makes no such call runs on.
    void stop();
    // A stop point: parks the calling thread here when a stop has come and it holds no Lock.
    static void testStop();
    // The function's last result, -1 if it never ran. Returns once the thread has ended or
    // was parked; a stop point for the caller.
    int wait();
    bool isRunning() const;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
