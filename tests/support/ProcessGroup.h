#ifndef TOLM_TEST_PROCESS_GROUP_H
#define TOLM_TEST_PROCESS_GROUP_H

// Puts a test's child process in a process group of its own, so that a test that gives up on
// the child ends every process the child started too (a window run's helpers, say), not only
// the child: left behind, they would go on at full CPU with no parent.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolm_test
{
  // In the child, straight after fork (async-signal-safe calls only); parent is the pid of the
  // test. The group is out of reach of a terminal's interrupt, so the child also ends with the
  // thread that forked it.
  inline void leadOwnProcessGroup(pid_t parent)
  {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
  }

  // In the test, straight after fork: the same group, whichever of the two runs first.
  inline void placeInOwnProcessGroup(pid_t child)
  {
    ::setpgid(child, child);
  }

  // Kills the child's whole group and reaps the child. While the child is not reaped its pid,
  // and so its group's id, cannot be taken by another process.
  inline void killProcessGroup(pid_t child, int* status)
  {
    ::kill(-child, SIGKILL);
    ::waitpid(child, status, 0);
  }
}

#endif
