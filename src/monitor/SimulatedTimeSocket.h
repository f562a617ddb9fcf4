#ifndef TOLM_SIMULATED_TIME_SOCKET_H
#define TOLM_SIMULATED_TIME_SOCKET_H

// The monitored drivers' link to a simulated device (run mode Simulation): a TCP socket whose
// receive counts its time-out in simulated milliseconds, the scheduler's ticks. The simulated
// devices answer only as simulated time moves, so a paused simulation holds the wait rather
// than failing the driver, and a slowed, sped-up or lagging one stretches or shrinks it. Once
// the scheduler has begun to stop, a wait ends at once. Every other call is the socket's own.

#include <memory>
#include "connection/Connection.h"

namespace tolm
{
  class SimulatedTimeSocket : public Connection
  {
  public:
    SimulatedTimeSocket();
    ~SimulatedTimeSocket() override;
    SimulatedTimeSocket(const SimulatedTimeSocket&) = delete;
    SimulatedTimeSocket& operator=(const SimulatedTimeSocket&) = delete;

    const char* what() override;
    // Host name and port; waits at most 3000 ms of real time.
    bool connect(const char* host, long32 port) override;
    void disconnect() override;
    bool setBaudrate(long32 baudrate) override;
    long32 baudrate() override;
    bool isConnected() override;
    int send(const char* data, size_t count) override;
    // Bytes read, 0 when nothing came in time, -1 when the socket is not open, as the socket's
    // receive; the time-out is in simulated ms and counts from the last arrival of data. A
    // time-out of 0 is one look without waiting; a negative one has no limit but the stop.
    int receive(char* data, size_t count, int timeout_msec) override;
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
