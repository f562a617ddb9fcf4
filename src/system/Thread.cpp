#include "system/Thread.h"

#include <atomic>
#include <climits>
#include <pthread.h>
#include <QThread>
#include "system/ThreadJoin.h"

namespace tolm
{
  namespace
  {
    // The QThread whose run is the thread body; private to this source.
    class ThreadWrapper : public QThread
    {
    public:
      ThreadWrapper(int (*function)(void*), void* args)
        : function_(function), args_(args), times_(1), last_result_(-1)
      {
      }

      void setTimes(int times) { times_.store(times); }
      int lastResult() const { return last_result_.load(); }

    protected:
      void run() override
      {
        ThreadEndMark end(this);
        // The count is read again before each call; the result never ends the loop.
        for (int i = 0; i < times_.load(); ++i) {
          if (function_) {
            last_result_.store(function_(args_));
          }
          // Yields between calls, and is a cancellation point for Thread::stop.
          QThread::usleep(1);
        }
      }

    private:
      int (*function_)(void*);
      void* args_;
      std::atomic<int> times_;
      std::atomic<int> last_result_;
    };
  }

  struct Thread::pImpl
  {
    ThreadWrapper thread;

    pImpl(int (*function)(void*), void* args) : thread(function, args) {}
  };

  Thread::Thread(int (*function)(void*), void* args) : pimpl(new pImpl(function, args))
  {
  }

  Thread::~Thread()
  {
    pimpl->thread.wait();
    markThreadJoined(&pimpl->thread);
  }

  void Thread::run(int times)
  {
    pimpl->thread.setTimes(times == -1 ? INT_MAX : times);
    pimpl->thread.start(QThread::InheritPriority);
  }

  void Thread::stop()
  {
    // Deferred cancellation on Linux: takes effect at the thread's next wait, sleep or I/O.
    pimpl->thread.terminate();
  }

  void Thread::testStop()
  {
    pthread_testcancel();
  }

  int Thread::wait()
  {
    pimpl->thread.wait();
    markThreadJoined(&pimpl->thread);
    return pimpl->thread.lastResult();
  }

  bool Thread::isRunning() const
  {
    if (pimpl->thread.isRunning()) {
      return true;
    }
    markThreadJoined(&pimpl->thread);
    return false;
  }
}
