// The process entry: the direct run (None, Recording) calls the robot program on this thread;
// the window run (Monitoring, Playback, Simulation) hands it to the simulator window, which
// runs it on a thread of its own.

#include <QApplication>
#include <cstdio>
#include "monitor/MonitorModeManager.h"
#include "monitor/Options.h"
#include "program/robotMain.h"
#include "simulator/gui/SimulationWindow.h"

int main(int argc, char** argv)
{
  tolm::Options options;
  if (!tolm::parseOptions(&options, argc, argv)) {
    return 0;
  }

  if (!options.simulation && options.mode != tolm::Monitoring && options.mode != tolm::Playback) {
    tolm::MonitorModeManager::object()->setMode(options.mode);
    return tolm::robotMain(argc, argv);
  }

  // The window records Simulation whenever the flag is set, whatever mode the options chose.
  if (options.simulation) {
    std::fputs("simulation.\n", stderr);
  } else if (options.mode == tolm::Playback) {
    std::fputs("playback.\n", stderr);
  } else {
    std::fputs("monitoring.\n", stderr);
  }

  int result = 0;
  {
    QApplication application(argc, argv);
    tolm::SimulationWindow window(tolm::robotMain, argc, argv);
    window.show();
    result = application.exec();
  }
  return result;
}
