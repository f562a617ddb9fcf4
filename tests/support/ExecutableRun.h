#ifndef TOLM_TEST_EXECUTABLE_RUN_H
#define TOLM_TEST_EXECUTABLE_RUN_H

// Runs an executable (tolm, or this test executable again) as a child process in the current
// directory, with extra environment variables, its standard output and error in files, and a
// bound on its running time (a child that outlives it is killed, with every process it started,
// and reported as timed out).
// startExecutable and finishExecutable split the run for a test that acts on the child while
// it runs.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>
#include "OutputCapture.h"
#include "ProcessGroup.h"

extern char** environ;

namespace tolm_test
{
  struct ExecutableResult
  {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;   // when it exited normally
    int signal = 0;      // when a signal ended it
    double seconds = 0.0;
    std::string out;
    std::string err;
  };

  struct RunningExecutable
  {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point begin;
    std::string outPath;
    std::string errPath;
  };

  // env: variables to set (an empty value removes the variable). pid stays -1 when the child
  // could not be started.
  inline RunningExecutable startExecutable(const std::string& executable, const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env,
                                           const std::string& outPath = "child_stdout.txt",
                                           const std::string& errPath = "child_stderr.txt")
  {
    RunningExecutable running;
    running.outPath = outPath;
    running.errPath = errPath;

    // Everything the child needs is built before fork: after it only exec-safe calls run.
    std::vector<std::string> argStrings;
    argStrings.push_back(executable);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings) {
      argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) {
        merged[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
    for (const auto& v : env) {
      if (v.second.empty()) {
        merged.erase(v.first);
      } else {
        merged[v.first] = v.second;
      }
    }
    std::vector<std::string> envStrings;
    for (const auto& v : merged) {
      envStrings.push_back(v.first + "=" + v.second);
    }
    std::vector<char*> envp;
    for (std::string& e : envStrings) {
      envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);

    const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFd < 0 || errFd < 0) {
      return running;
    }

    running.begin = std::chrono::steady_clock::now();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      leadOwnProcessGroup(parent);
      dup2(outFd, 1);
      dup2(errFd, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid > 0) {
      placeInOwnProcessGroup(pid);
    }
    close(outFd);
    close(errFd);
    running.pid = pid < 0 ? -1 : pid;
    return running;
  }

  // Waits for the child to end, at most timeoutSeconds from its start; seconds counts from the
  // start too.
  inline ExecutableResult finishExecutable(const RunningExecutable& running, int timeoutSeconds)
  {
    ExecutableResult result;
    if (running.pid < 0) {
      return result;
    }
    result.started = true;

    int status = 0;
    for (;;) {
      const pid_t done = waitpid(running.pid, &status, WNOHANG);
      if (done == running.pid) {
        break;
      }
      if (done < 0 && errno != EINTR) {
        break;
      }
      if (std::chrono::steady_clock::now() - running.begin > std::chrono::seconds(timeoutSeconds)) {
        result.timedOut = true;
        killProcessGroup(running.pid, &status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - running.begin).count();
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
    result.out = fileText(running.outPath);
    result.err = fileText(running.errPath);
    return result;
  }

  inline ExecutableResult runExecutable(const std::string& executable, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, int timeoutSeconds,
                              const std::string& outPath = "child_stdout.txt",
                              const std::string& errPath = "child_stderr.txt")
  {
    return finishExecutable(startExecutable(executable, args, env, outPath, errPath), timeoutSeconds);
  }

  // A session bus address where no bus listens. Qt's D-Bus thread, which every process that
  // builds a window starts, then fails to connect at once; with no address at all libdbus forks
  // from that thread to start a bus, and under AddressSanitizer the forked child can wait for
  // ever on the allocator's lock before its exec, and the window process with it.
  inline const char* noSessionBus()
  {
    return "unix:path=/nonexistent/tolm-test-bus";
  }

  // A private home, settings folder and runtime folder under dir, and no session bus, for a
  // child that builds windows: nothing it stores reaches the user's settings or another test's.
  inline std::map<std::string, std::string> windowRunEnvironment(const std::string& dir)
  {
    std::filesystem::create_directories(dir + "/home");
    std::filesystem::create_directories(dir + "/runtime");
    std::filesystem::permissions(dir + "/runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return {
      {"HOME", dir + "/home"},
      {"XDG_CONFIG_HOME", dir + "/home/config"},
      {"XDG_RUNTIME_DIR", dir + "/runtime"},
      {"DBUS_SESSION_BUS_ADDRESS", noSessionBus()},
    };
  }

  // This test executable, and the filter that runs only the current test: a test that runs
  // itself again in a child process (telling the child by an environment variable).
  inline std::string thisExecutable()
  {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    path[n > 0 ? n : 0] = '\0';
    return path;
  }

  inline std::string currentTestFilter()
  {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  }
}

#endif
