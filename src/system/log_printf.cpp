#include "system/log_printf.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace tolm
{
  namespace
  {
    // Never destroyed, so a message logged from a destructor at exit still finds them.
    std::string& logName()
    {
      static std::string* name = new std::string("error_log.txt");
      return *name;
    }

    // Guards the opening (and the name until then): the worker and the program thread may
    // both log first.
    std::mutex& openLock()
    {
      static std::mutex* lock = new std::mutex;
      return *lock;
    }

    // Opened by the first message and kept open; flushed after every message, and the C
    // runtime closes it at exit.
    std::atomic<std::FILE*> log_file{nullptr};

    // The open log, opening it (with truncation: the first message of a run empties a log left
    // by an earlier run) on first use; none when it cannot be opened, to be tried again.
    std::FILE* openLog()
    {
      std::FILE* file = log_file.load(std::memory_order_acquire);
      if (file) {
        return file;
      }
      std::lock_guard<std::mutex> guard(openLock());
      file = log_file.load(std::memory_order_relaxed);
      if (!file) {
        file = std::fopen(logName().c_str(), "w");
        log_file.store(file, std::memory_order_release);
      }
      return file;
    }
  }

  int logPrintf(const char* format, ...)
  {
    if (!format) {
      return -1;
    }
    std::FILE* file = openLog();

    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    std::vfprintf(stderr, format, args);
    va_end(args);

    // Without a log the message still reaches standard error: a lost message looks like success.
    if (!file) {
      va_end(copy);
      return -1;
    }
    const int written = std::vfprintf(file, format, copy);
    va_end(copy);
    std::fflush(file);
    return written;
  }

  void setLogFile(const char* path)
  {
    if (!path) {
      return;
    }
    std::lock_guard<std::mutex> guard(openLock());
    if (!log_file.load(std::memory_order_relaxed)) {
      logName() = path;
    }
  }
}
