#include "monitor/SimulatedTimeSocket.h"

#include <climits>
#include "connection/TcpipSocket.h"
#include "simulator/SimulationScheduler.h"

namespace tolm
{
  namespace
  {
    // Real milliseconds of each look at the socket between two readings of simulated time:
    // short, so that a time-out, a play or a stop is seen within a few milliseconds.
    const int LookMsec = 2;
  }

  struct SimulatedTimeSocket::pImpl
  {
    TcpipSocket socket;
    SimulationScheduler scheduler;
  };

  SimulatedTimeSocket::SimulatedTimeSocket() : pimpl(new pImpl) {}

  SimulatedTimeSocket::~SimulatedTimeSocket() = default;

  const char* SimulatedTimeSocket::what()
  {
    return pimpl->socket.what();
  }

  bool SimulatedTimeSocket::connect(const char* host, long32 port)
  {
    return pimpl->socket.connect(host, port);
  }

  void SimulatedTimeSocket::disconnect()
  {
    pimpl->socket.disconnect();
  }

  bool SimulatedTimeSocket::setBaudrate(long32 baudrate)
  {
    return pimpl->socket.setBaudrate(baudrate);
  }

  long32 SimulatedTimeSocket::baudrate()
  {
    return pimpl->socket.baudrate();
  }

  bool SimulatedTimeSocket::isConnected()
  {
    return pimpl->socket.isConnected();
  }

  int SimulatedTimeSocket::send(const char* data, size_t count)
  {
    return pimpl->socket.send(data, count);
  }

  int SimulatedTimeSocket::receive(char* data, size_t count, int timeout_msec)
  {
    TcpipSocket& socket = pimpl->socket;
    if (timeout_msec == 0 || count == 0) {
      return socket.receive(data, count, 0);
    }
    if (count > INT_MAX) {
      count = INT_MAX;
    }
    const SimulationScheduler& scheduler = pimpl->scheduler;
    size_t total = 0;
    int last_arrival = scheduler.now();
    for (;;) {
      // Simulated time no longer moves once stopping: one last look takes what is there.
      const bool stopping = scheduler.isTerminating();
      const int n = socket.receive(data + total, count - total, stopping ? 0 : LookMsec);
      if (n < 0) {
        // Bytes already read are reported; the -1 comes at the next call.
        return total > 0 ? static_cast<int>(total) : -1;
      }
      if (n > 0) {
        total += static_cast<size_t>(n);
        if (total >= count) {
          return static_cast<int>(total);
        }
        last_arrival = scheduler.now();
      }
      if (stopping || (timeout_msec > 0 && scheduler.now() - last_arrival >= timeout_msec)) {
        return static_cast<int>(total);
      }
    }
  }

  size_t SimulatedTimeSocket::size()
  {
    return pimpl->socket.size();
  }

  void SimulatedTimeSocket::flush()
  {
    pimpl->socket.flush();
  }

  void SimulatedTimeSocket::clear()
  {
    pimpl->socket.clear();
  }

  void SimulatedTimeSocket::ungetc(char ch)
  {
    pimpl->socket.ungetc(ch);
  }
}
