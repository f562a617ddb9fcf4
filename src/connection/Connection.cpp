#include "connection/Connection.h"

namespace tolm
{
  bool isLineEnd(char ch)
  {
    return ch == '\n' || ch == '\r';
  }

  int drainInput(Connection* con, int timeout, int byte_timeout)
  {
    if (!con) {
      return -1;
    }
    const int wait_msec = (byte_timeout > 0) ? byte_timeout : timeout;
    char ch;
    int n;
    do {
      n = con->receive(&ch, 1, wait_msec);
    } while (n > 0);
    return n;
  }

  int readTextLine(Connection* con, char* buffer, size_t size, int timeout)
  {
    // No room even for the terminating zero: nothing can be stored, nothing is read.
    if (!con || !buffer || size == 0) {
      return -1;
    }

    size_t stored = 0;
    bool failed = false;
    while (stored < size) {
      char ch;
      const int n = con->receive(&ch, 1, timeout);
      if (n <= 0) {
        failed = true;
        break;
      }
      if (isLineEnd(ch)) {
        break;
      }
      buffer[stored++] = ch;
    }

    // A full buffer gives its last byte back, leaving room for the terminator; the next read
    // starts with that byte.
    if (stored == size) {
      con->ungetc(buffer[stored - 1]);
      --stored;
    }
    buffer[stored] = '\0';

    if (stored == 0 && failed) {
      return -1;
    }
    return static_cast<int>(stored);
  }
}
