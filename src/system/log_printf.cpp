#include "system/log_printf.h"

#include <cstdarg>
#include <cstdio>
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

    // Opened by the first message and kept open; flushed after every message, and the C
    // runtime closes it at exit.
    std::FILE* log_file = nullptr;
  }

  int logPrintf(const char* format, ...)
  {
    if (!format) {
      return -1;
    }
    if (!log_file) {
      // Truncates: the first message of a run empties a log left by an earlier run.
      log_file = std::fopen(logName().c_str(), "w");
      if (!log_file) {
        return -1;
      }
    }

    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    std::vfprintf(stderr, format, args);
    va_end(args);

    const int written = std::vfprintf(log_file, format, copy);
    va_end(copy);
    std::fflush(log_file);
    return written;
  }

  void setLogFile(const char* path)
  {
    if (!path || log_file) {
      return;
    }
    logName() = path;
  }
}
