#ifndef TOLM_PROGRAM_MAIN_H
#define TOLM_PROGRAM_MAIN_H

// The entry point of a robot program as the simulator window runs it: a plain function taking
// the command line and giving a result (which the window's program thread ignores).

namespace tolm
{
  typedef int (*ProgramMain)(int argc, char** argv);
}

#endif
