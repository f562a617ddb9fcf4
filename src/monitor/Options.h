#ifndef TOLM_OPTIONS_H
#define TOLM_OPTIONS_H

namespace tolm
{
  struct Options
  {
    bool simulation;  // "-s"/"--simulation" or the marker file "simulation_only.txt"
    int mode;         // RunMode 0..3 from "-r", "-m", "-p"; the highest wins

    Options() : simulation(false), mode(0) {}
  };

  // False when help or version was printed (the caller exits with 0).
  bool parseOptions(Options* options, int argc, char* argv[]);
  void printVersion();
  void printHelp();
}

#endif
