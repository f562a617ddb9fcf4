#ifndef TOLM_LOG_PRINTF_H
#define TOLM_LOG_PRINTF_H

// The diagnostic log: each message goes to standard error and to "error_log.txt", which the
// first message of a run truncates.

namespace tolm
{
  // Characters written to the log file, or -1 when it cannot be opened (the message is still
  // printed on standard error, and the next message tries the file again).
  int logPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // Takes effect only before the first message.
  void setLogFile(const char* path);
}

#endif
