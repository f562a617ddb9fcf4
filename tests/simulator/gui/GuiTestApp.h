#ifndef TOLM_TEST_GUI_TEST_APP_H
#define TOLM_TEST_GUI_TEST_APP_H

// One QApplication per test process, made on first use. Window tests need an X display (CI runs
// them under Xvfb); without DISPLAY they skip instead of letting Qt abort the process.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "ExecutableRun.h"

namespace tolm_test
{
  inline bool hasDisplay()
  {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
  }

  inline QApplication* guiApp()
  {
    if (QApplication* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
      return existing;
    }
    // Qt wants a private runtime folder; a fresh one keeps its warning out of the output.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
      char pattern[] = "/tmp/tolm_runtime_XXXXXX";
      if (const char* made = mkdtemp(pattern)) {
        chmod(made, 0700);
        setenv("XDG_RUNTIME_DIR", made, 1);
      }
    }
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    // No session bus: nothing for libdbus to fork a bus starter for (see noSessionBus).
    setenv("DBUS_SESSION_BUS_ADDRESS", noSessionBus(), 1);
    static int argc = 1;
    static char name[] = "test_simulator_gui";
    static char* argv[] = {name, nullptr};
    // Left alive until exit: widgets of a failed test may still refer to it.
    return new QApplication(argc, argv);
  }
}

// Skips the current test when there is no display, else makes sure the application exists.
#define TOLM_REQUIRE_DISPLAY()                                                      \
  do {                                                                              \
    if (!tolm_test::hasDisplay()) {                                                 \
      GTEST_SKIP() << "no DISPLAY: window tests need an X server (e.g. Xvfb)";      \
    }                                                                               \
    tolm_test::guiApp();                                                            \
  } while (0)

#endif
