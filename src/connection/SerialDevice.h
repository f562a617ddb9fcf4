#ifndef TOLM_SERIAL_DEVICE_H
#define TOLM_SERIAL_DEVICE_H

// The byte stream over a serial port (a POSIX terminal device opened raw, 8N1).
// Every read first tops up a read-ahead buffer with what the port already holds, so
// byte-at-a-time protocol readers are served from memory. Rates in bit/s, time-outs in ms.

#include <memory>
#include "connection/Connection.h"

namespace tolm
{
  class SerialDevice : public Connection
  {
  public:
    SerialDevice();
    ~SerialDevice() override;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    const char* what() override;
    // Opens the device path as given; the bit rate of the object is left as it was.
    bool connect(const char* device, long32 baudrate) override;
    void disconnect() override;
    bool setBaudrate(long32 baudrate) override;
    long32 baudrate() override;
    bool isConnected() override;
    int send(const char* data, size_t count) override;
    int receive(char* data, size_t count, int timeout_msec) override;
    // Bytes held in the read-ahead buffer after topping it up; works on a closed port too.
    size_t size() override;
    void flush() override;
    void clear() override;
    void ungetc(char ch) override;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
