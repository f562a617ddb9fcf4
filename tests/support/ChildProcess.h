#ifndef TOLM_TEST_CHILD_PROCESS_H
#define TOLM_TEST_CHILD_PROCESS_H

// Runs part of a test in a forked child process, for the record-and-replay tests: the run mode
// is set once per process, so Recording happens in the child and Playback in the parent, both
// in the same working directory. Fork only while this process has started no thread yet.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include "ProcessGroup.h"

namespace tolm_test
{
  // The child's exit code, or -1 when it crashed or overran timeout_msec (it is then killed,
  // with every process it started).
  inline int runInChild(const std::function<int()>& body, int timeout_msec)
  {
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      return -1;
    }
    if (pid == 0) {
      leadOwnProcessGroup(parent);
      const int code = body();
      std::fflush(nullptr);
      // No static destructors or gtest reports of the parent's copy.
      ::_exit(code);
    }
    placeInOwnProcessGroup(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_msec);
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        break;
      }
      if (done < 0) {
        return -1;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        killProcessGroup(pid, &status);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

#endif
