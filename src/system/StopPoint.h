#ifndef TOLM_STOP_POINT_H
#define TOLM_STOP_POINT_H

// Where Thread::stop (or the window's close) may end a thread. On Linux a stop is a deferred
// cancellation, whose unwinding would run the program's own destructors and catch (...)
// blocks, and either aborts the process there. So a stop acts only inside a stop point, the
// blocking step of one of the library's own calls (a wait, a sleep, a socket or serial wait),
// only while the thread holds no Lock and has no StopHoldOff, and there it parks the thread
// for good: only the frames of the blocking step are unwound, and the thread then sleeps
// without end, holds nothing and never returns into the program. A parked thread counts as
// ended (ThreadEnd). Everywhere else a stop stays pending.

#include <QDeadlineTimer>
#include <condition_variable>
#include <cxxabi.h>
#include <mutex>
#include <utility>

namespace tolm
{
  class ThreadEnd;

  // Called first by every thread body that may be stopped: from here on a stop acts on this
  // thread only at stop points, and end is told when one parks it.
  void beginStoppableBody(ThreadEnd* end);

  // Whether a stop could act at a stop point of this thread now, where locks_allowed Locks may
  // be held (a wait gives its own up while it waits).
  bool stopMayActHere(int locks_allowed = 0);

  // The calling thread's count of the Locks it holds, kept by Lock (any order of release).
  void lockTakenHere();
  void lockLetGoHere();
  int locksHeldHere();

  // No stop acts on this thread while one lives (the settings script, whose binding catches
  // every exception).
  class StopHoldOff
  {
  public:
    StopHoldOff();
    ~StopHoldOff();
    StopHoldOff(const StopHoldOff&) = delete;
    StopHoldOff& operator=(const StopHoldOff&) = delete;
  };

  // Ends the calling thread's part in the process: ends the Threads it started (see
  // setParkHook), tells its ThreadEnd once they have ended, then sleeps for ever.
  [[noreturn]] void parkThisThread();

  // The ThreadEnd of the calling thread's body (beginStoppableBody), or null: the Threads it
  // starts are its own, unless a ProcessThreadStart lives.
  const ThreadEnd* startingThreadEnd();

  // Threads started while one lives belong to the process, not to the starting thread: a stop
  // that parks the starter leaves them to end by themselves (the simulator's worker).
  class ProcessThreadStart
  {
  public:
    ProcessThreadStart();
    ~ProcessThreadStart();
    ProcessThreadStart(const ProcessThreadStart&) = delete;
    ProcessThreadStart& operator=(const ProcessThreadStart&) = delete;
  };

  // Run by a thread that parks, before its end is told: stops the Threads that it started and
  // still runs, and waits a while for them; false when one has not ended, so that the parked
  // thread still counts as running (its Threads might still use what the process tears down
  // at exit). Installed by Thread.
  using ParkHook = bool (*)(const ThreadEnd* parking);
  void setParkHook(ParkHook hook);

  namespace stop_detail
  {
    // Lets a stop act while it lives, when the thread's Locks and hold-offs allow.
    class Opening
    {
    public:
      explicit Opening(int locks_allowed);
      ~Opening();
      Opening(const Opening&) = delete;
      Opening& operator=(const Opening&) = delete;

    private:
      int previous_;
    };

    // Under AddressSanitizer the frames unwound below a stop point's handler leave their stack
    // poison behind, and the thread's calls from the handler on run over it; this clears it
    // below handler_frame. Nothing in other builds.
    void clearUnwoundStack(const void* handler_frame);
  }

  // Runs step, a blocking step with nothing of the program's below it, as a stop point. A stop
  // that acts inside it runs release (to give back what the step was left holding, such as a
  // mutex that a cancelled condition wait retakes) and parks the thread.
  // The forced unwind carries no exception object, so the handler's reference is null: no
  // check of references for null here.
  template <class Step, class Release>
  __attribute__((no_sanitize("null"))) decltype(auto)
  atStopPoint(Step&& step, Release&& release, int locks_allowed = 0)
  {
    try {
      const stop_detail::Opening opening(locks_allowed);
      return std::forward<Step>(step)();
    } catch (abi::__forced_unwind&) {
      stop_detail::clearUnwoundStack(__builtin_frame_address(0));
      std::forward<Release>(release)();
      parkThisThread();
    }
  }

  template <class Step>
  decltype(auto) atStopPoint(Step&& step)
  {
    return atStopPoint(std::forward<Step>(step), [] {});
  }

  // A stop point with no step: parks the calling thread here when a stop has come.
  void stopPointHere();

  // The longest slice of a blocking step that a stop cannot end cleanly in the middle of (a
  // sleep, a socket's or a serial port's wait: unwinding out of the platform's wait there would
  // leave a sanitizer's own bookkeeping of the thread half done), with a stop point between
  // slices. Condition waits are stop points throughout.
  const int StopSliceMsec = 10;

  // Waits in slices: slice(msec) waits at most msec and says whether the wait is over
  // (something came, or it failed). False when timeout_msec (-1: without limit) passed first;
  // a time-out of 0 makes one slice of 0.
  template <class Slice>
  bool waitInSlices(int timeout_msec, Slice&& slice)
  {
    const QDeadlineTimer deadline = timeout_msec < 0
                                        ? QDeadlineTimer(QDeadlineTimer::Forever)
                                        : QDeadlineTimer(static_cast<qint64>(timeout_msec));
    for (bool first = true;; first = false) {
      stopPointHere();
      const qint64 left = deadline.isForever() ? StopSliceMsec : deadline.remainingTime();
      if (!first && left <= 0) {
        return false;
      }
      if (slice(static_cast<int>(left < StopSliceMsec ? left : StopSliceMsec))) {
        return true;
      }
    }
  }

  // The end of one thread as those who wait for it see it: its body returned (or the thread
  // finished before its body began), or a stop parked it, which then counts as ended. The
  // thread's QThread object must outlive a parked thread: leave it rather than destroy it.
  class ThreadEnd
  {
  public:
    ThreadEnd() = default;
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;

    // Before each start of the thread.
    void starting();
    // Told by the thread as it finishes, and when it parks.
    void finished();
    void parked();

    bool isParked() const;
    // Whether the thread has been started and has neither finished nor parked.
    bool isPending() const;
    // Until the thread has finished or parked, or was never started; false when the deadline
    // came first. A stop point for the waiting thread.
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool finished_ = false;
    bool parked_ = false;
  };
}

#endif
