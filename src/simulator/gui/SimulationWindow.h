#ifndef TOLM_SIMULATION_WINDOW_H
#define TOLM_SIMULATION_WINDOW_H

// The simulator's main window: records the run mode from the command line, starts the program
// thread at once, shows the 3D view (repainted every 20 ms) and hosts the "Time Control" tool
// window and the menus. Its geometry, the tool window's place and visibility and the wireframe
// flag persist in the settings of "Varteson soft." / "TOLM Simulator". Closing it stops
// simulated time, ends the program thread (never inside a locked section) and deletes the
// simulated devices after taking them out of the schedule; a settings script that outlives
// the close creates nothing from then on.
//
// Test aids, read once by the constructor and off unless set in the environment:
//   TOLM_TEST_FASTER=<n>        presses "faster" n times at start (the clock runs 2^n times
//                               real time once the worker starts);
//   TOLM_TEST_SCREENSHOT=<path> when the robot program returns, resizes the window to 800 x 600
//                               and saves it as a PNG;
//   TOLM_TEST_CLOSE_AT_END=1    when the robot program returns, closes the window;
//   TOLM_TEST_PAUSE=<at>:<for>[:<n>][,...]
//                               once simulated time has reached <at> ms, presses "pause" and,
//                               <for> ms of real time later, "play"; with <n>, presses "slower"
//                               n times and later "faster" n times instead. Writes "test pause
//                               at <ms>.\n" and "test play at <ms>.\n" (or "test slower ...",
//                               "test faster ...") on standard error.
// Launcher aid, used by scripts/run.sh when no display is there to close the window:
//   TOLM_EXIT_AT_END=1          when the robot program returns, closes the window and ends the
//                               event loop with the program's result.

#include <QMainWindow>
#include <memory>
#include "simulator/gui/ProgramMain.h"

class QCloseEvent;

namespace Ui
{
  class SimulationWindowForm;
}

namespace tolm
{
  class SimulationWindow : public QMainWindow
  {
    Q_OBJECT

  public:
    // Parses the command line again (help or version end the process with 0), records the run
    // mode and starts the program thread; the window is not shown. argv must outlive the window.
    SimulationWindow(ProgramMain program, int argc, char** argv);
    ~SimulationWindow() override;
    SimulationWindow(const SimulationWindow&) = delete;
    SimulationWindow& operator=(const SimulationWindow&) = delete;

  private slots:
    void quitHandler();
    void closeEvent(QCloseEvent* event) override;
    void playPressed();
    void pausePressed();
    void moreFasterPressed();
    void moreSlowerPressed();
    void redraw();
    void aboutApplication();
    void ticksControlClosed();
    void ticksControlChecked(bool checked);
    void wireframeChecked(bool checked);

  private:
    void loadSettings();

    std::unique_ptr<Ui::SimulationWindowForm> ui;
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
