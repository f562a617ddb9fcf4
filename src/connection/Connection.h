#ifndef TOLM_CONNECTION_H
#define TOLM_CONNECTION_H

// A byte stream: serial port, TCP socket or the recording wrapper stand behind it.
// Failures are a false or negative result with the text from what().

#include <cstddef>
#include "geometry/Point.h"

namespace tolm
{
  class Connection
  {
  public:
    virtual ~Connection() {}

    virtual const char* what() = 0;
    // Serial port: device name and bit rate; TCP socket: host name and port.
    virtual bool connect(const char* device, long32 baudrate) = 0;
    virtual void disconnect() = 0;
    virtual bool setBaudrate(long32 baudrate) = 0;
    virtual long32 baudrate() = 0;
    virtual bool isConnected() = 0;
    virtual int send(const char* data, size_t count) = 0;
    // Up to count bytes, waiting up to timeout_msec for them; 0 when nothing came.
    virtual int receive(char* data, size_t count, int timeout_msec) = 0;
    virtual size_t size() = 0;
    virtual void flush() = 0;
    virtual void clear() = 0;
    virtual void ungetc(char ch) = 0;
  };

  // True for '\n' and '\r' only.
  bool isLineEnd(char ch);
  // Reads and drops bytes until a read returns 0 or less; returns that last result.
  int drainInput(Connection* con, int timeout, int byte_timeout);
  // Reads one line (line end consumed, not stored); characters stored, or -1 when none came.
  int readTextLine(Connection* con, char* buffer, size_t size, int timeout);
}

#endif
