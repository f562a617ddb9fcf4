#include "system/Thread.h"

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>
#include <QThread>
#include "system/StopPoint.h"

namespace tolm
{
  namespace
  {
    // How long a parked thread waits for the Threads it started to end too.
    const int OwnThreadsEndMsec = 2000;

    // The QThread whose run is the thread body; private to this source.
    class ThreadWrapper : public QThread
    {
    public:
      ThreadWrapper(int (*function)(void*), void* args)
        : function_(function), args_(args), times_(1), last_result_(-1)
      {
        // Also when Qt ends the thread before its body begins.
        QObject::connect(this, &QThread::finished, [this]() { end->finished(); });
      }

      void setTimes(int times) { times_.store(times); }
      int lastResult() const { return last_result_.load(); }
      void askToStop() { stop_asked_.store(true); }
      void clearStop() { stop_asked_.store(false); }

      // Shared with a parking starter that waits for it.
      const std::shared_ptr<ThreadEnd> end = std::make_shared<ThreadEnd>();

    protected:
      void run() override
      {
        beginStoppableBody(end.get());
        // The count is read again before each call; the result never ends the loop. A stop
        // that comes between calls ends the thread as if the count had been reached.
        for (int i = 0; i < times_.load() && !stop_asked_.load(); ++i) {
          if (function_) {
            last_result_.store(function_(args_));
          }
          // Yields between calls.
          QThread::usleep(1);
        }
      }

    private:
      int (*function_)(void*);
      void* args_;
      std::atomic<int> times_;
      std::atomic<int> last_result_;
      std::atomic<bool> stop_asked_{false};
    };

    // Every Thread object alive, with the thread body that last started it. Never destroyed:
    // threads may still look at it during exit.
    struct Started
    {
      ThreadWrapper* thread;
      const ThreadEnd* starter;
    };

    std::mutex& startedMutex()
    {
      static std::mutex* mutex = new std::mutex;
      return *mutex;
    }

    std::vector<Started>& startedThreads()
    {
      static std::vector<Started>* threads = new std::vector<Started>;
      return *threads;
    }

    // A thread that parks never destroys the Threads it started, which would have waited for
    // them: they are stopped with it.
    bool endThreadsStartedBy(const ThreadEnd* parking)
    {
      std::vector<std::shared_ptr<ThreadEnd>> ending;
      {
        // Held while they are told, so that none is deleted meanwhile.
        std::lock_guard<std::mutex> lock(startedMutex());
        for (const Started& s : startedThreads()) {
          if (s.starter == parking && s.thread->end->isPending()) {
            s.thread->askToStop();
            s.thread->terminate();
            ending.push_back(s.thread->end);
          }
        }
      }
      const QDeadlineTimer deadline(OwnThreadsEndMsec);
      bool all = true;
      for (const std::shared_ptr<ThreadEnd>& end : ending) {
        all = end->wait(deadline) && all;
      }
      return all;
    }

    const bool parkHookInstalled = (setParkHook(endThreadsStartedBy), true);
  }

  struct Thread::pImpl
  {
    // Left, not deleted, once the thread is parked: deleting a QThread whose thread still
    // exists aborts the process.
    ThreadWrapper* thread;

    pImpl(int (*function)(void*), void* args) : thread(new ThreadWrapper(function, args))
    {
      std::lock_guard<std::mutex> lock(startedMutex());
      startedThreads().push_back(Started{thread, nullptr});
    }
  };

  Thread::Thread(int (*function)(void*), void* args) : pimpl(new pImpl(function, args))
  {
    (void)parkHookInstalled;
  }

  Thread::~Thread()
  {
    ThreadWrapper* thread = pimpl->thread;
    thread->end->wait();
    {
      std::lock_guard<std::mutex> lock(startedMutex());
      std::vector<Started>& threads = startedThreads();
      for (auto it = threads.begin(); it != threads.end(); ++it) {
        if (it->thread == thread) {
          threads.erase(it);
          break;
        }
      }
    }
    if (thread->end->isParked()) {
      return;
    }
    thread->wait();
    delete thread;
  }

  void Thread::run(int times)
  {
    ThreadWrapper* thread = pimpl->thread;
    // Started once at a time; a parked thread never runs again.
    if (thread->end->isPending() || thread->end->isParked()) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(startedMutex());
      for (Started& s : startedThreads()) {
        if (s.thread == thread) {
          s.starter = startingThreadEnd();
        }
      }
    }
    thread->setTimes(times == -1 ? INT_MAX : times);
    thread->clearStop();
    thread->end->starting();
    thread->start(QThread::InheritPriority);
  }

  void Thread::stop()
  {
    pimpl->thread->askToStop();
    // Deferred cancellation on Linux, acted on only at the thread's stop points.
    pimpl->thread->terminate();
  }

  void Thread::testStop()
  {
    stopPointHere();
  }

  int Thread::wait()
  {
    pimpl->thread->end->wait();
    if (!pimpl->thread->end->isParked()) {
      // Qt's own end of the thread follows the body.
      pimpl->thread->wait();
    }
    return pimpl->thread->lastResult();
  }

  bool Thread::isRunning() const
  {
    if (!pimpl->thread->end->isParked() && pimpl->thread->isRunning()) {
      return true;
    }
    // Marks the join for ThreadSanitizer (see system/ThreadJoin.h).
    (void)pimpl->thread->end->isPending();
    return false;
  }
}
