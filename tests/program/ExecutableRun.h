#ifndef TOLM_TEST_EXECUTABLE_RUN_H
#define TOLM_TEST_EXECUTABLE_RUN_H

// Runs the tolm executable as a child process in the current directory, with extra environment
// variables, its standard output and error in files, and a bound on its running time (a child
// that outlives it is killed and reported as timed out).

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "OutputCapture.h"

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

  // env: variables to set (an empty value removes the variable).
  inline ExecutableResult runExecutable(const std::string& executable, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, int timeoutSeconds,
                              const std::string& outPath = "child_stdout.txt",
                              const std::string& errPath = "child_stderr.txt")
  {
    ExecutableResult result;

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
      return result;
    }

    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(outFd, 1);
      dup2(errFd, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(outFd);
    close(errFd);
    if (pid < 0) {
      return result;
    }
    result.started = true;

    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        break;
      }
      if (done < 0 && errno != EINTR) {
        break;
      }
      if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(timeoutSeconds)) {
        result.timedOut = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
    result.out = fileText(outPath);
    result.err = fileText(errPath);
    return result;
  }
}

#endif
