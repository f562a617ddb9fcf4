#ifndef TOLM_SIMULATION_MAIN_H
#define TOLM_SIMULATION_MAIN_H

// The program thread of the window run: runs the settings script once (simulated time not yet
// started), empties the model registry in Monitoring and Playback, waits for the window to be
// built when told to, starts the scheduler worker,
// calls the robot program, then stops simulated time and writes "<mode> end.\n" on standard
// error. The window ends the thread from outside when it closes.

#include <QDeadlineTimer>
#include <QThread>
#include <memory>
#include <string>
#include "simulator/SimulationScheduler.h"
#include "simulator/gui/ProgramMain.h"

namespace tolm
{
  class SimulationMain : public QThread
  {
    Q_OBJECT

  public:
    // Keeps argv as given: the strings must outlive the thread.
    SimulationMain(ProgramMain program, int argc, char** argv);
    ~SimulationMain() override;
    SimulationMain(const SimulationMain&) = delete;
    SimulationMain& operator=(const SimulationMain&) = delete;

    // The settings script that run() would use: "./simulation_settings.lua", else
    // "~/.tolmrc/simulation_settings.lua" (the "~" read from HOME when it is set); empty when
    // neither exists.
    static std::string settingsScript();

    // QThread's own, which they hide: a thread that a stop has parked (see StopPoint) counts
    // as ended, and when they report that the thread has ended they also mark the join for
    // ThreadSanitizer (see system/ThreadJoin.h), so that what the thread did is ordered before
    // what the caller does next. Call them on a SimulationMain.
    void start(QThread::Priority priority = QThread::InheritPriority);
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    bool isRunning() const;
    bool isFinished() const;
    // Parked by the window's close: its thread lives on, asleep, so the object must be left,
    // not destroyed.
    bool isParked() const;

    // The robot program's result once it has returned, -1 before (or when it never ran).
    int programResult() const;

    // Told by the window when it stops waiting for a thread that would not end (its script
    // blocked outside Lua) and leaves it running to the end of the process: should the script
    // come back, the thread sleeps until the process ends instead of going on.
    void abandon();

    // Told by the window before it starts the thread: simulated time and the robot program
    // then wait for windowBuilt(), told at the end of the window's construction (at most 10 s).
    // The settings script runs meanwhile. Without it they start at once.
    void waitForWindow();
    void windowBuilt();

  protected:
    void run() override;

  private:
    SimulationScheduler scheduler;
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
