/*
 * Scans the arguments from index 1, collecting a run mode and a simulation flag in the caller's
 * Options and passing over words it does not know. A version or help switch ends the scan at once,
 * keeping what was set before it. The marker file is looked for only after a full scan that leaves
 * the mode at None.
 */
#include "monitor/Options.h"

#include <cstdio>
#include <cstring>
#include "monitor/MonitorModeManager.h"
#include "system/fileExists.h"

namespace tolm
{
  namespace
  {
    bool is(const char* arg, const char* short_form, const char* long_form)
    {
      return std::strcmp(arg, short_form) == 0 || std::strcmp(arg, long_form) == 0;
    }

    void raiseMode(Options* options, int mode)
    {
      // Raising but never lowering makes the result independent of the order of the switches.
      if (options->mode < mode) {
        options->mode = mode;
      }
    }
  }

  bool parseOptions(Options* options, int argc, char* argv[])
  {
    Options ignored;
    // With no Options given, help and version still work.
    if (!options) {
      options = &ignored;
    }

    for (int i = 1; argv && i < argc; ++i) {
      const char* arg = argv[i];
      if (!arg) {
        continue;
      }
      if (is(arg, "-r", "--recording")) {
        raiseMode(options, Recording);
      } else if (is(arg, "-m", "--monitoring")) {
        raiseMode(options, Monitoring);
      } else if (is(arg, "-p", "--playback")) {
        raiseMode(options, Playback);
      } else if (is(arg, "-s", "--simulation")) {
        options->simulation = true;
      } else if (is(arg, "-v", "--version")) {
        printVersion();
        return false;
      } else if (is(arg, "-h", "--help")) {
        printHelp();
        return false;
      }
    }

    if (options->mode == None && fileExists("simulation_only.txt")) {
      options->simulation = true;
    }
    return true;
  }

  void printVersion()
  {
    std::fputs("version message: not implemented.\n", stdout);
    std::fflush(stdout);
  }

  void printHelp()
  {
    std::fputs("help message: not implemented.\n", stdout);
    std::fflush(stdout);
  }
}
