#ifndef TOLM_TCPIP_SOCKET_H
#define TOLM_TCPIP_SOCKET_H

// The byte stream over a TCP connection: the drivers' link to a simulated device, and the
// simulated device's side of it. Every call blocks the caller without an event loop; one
// thread at a time may use a socket, not necessarily the one that made it. Time-outs in ms.

#include <memory>
#include "connection/Connection.h"

class QTcpSocket;

namespace tolm
{
  class TcpipSocket : public Connection
  {
  public:
    TcpipSocket();
    // Takes over a connection accepted by TcpListener; the socket must come from newQtSocket.
    explicit TcpipSocket(QTcpSocket* accepted);
    // A Qt socket fit for use by any one thread at a time (no parent, no thread affinity).
    static QTcpSocket* newQtSocket();
    ~TcpipSocket() override;
    TcpipSocket(const TcpipSocket&) = delete;
    TcpipSocket& operator=(const TcpipSocket&) = delete;

    // Stays valid until the next call of what() or the socket's destruction.
    const char* what() override;
    // Host name and port; waits at most 3000 ms.
    bool connect(const char* host, long32 port) override;
    void disconnect() override;
    // Only stored: a TCP link has no bit rate.
    bool setBaudrate(long32 baudrate) override;
    long32 baudrate() override;
    bool isConnected() override;
    // Bytes accepted, or -1 when the socket is not open; output leaves at the next wait.
    int send(const char* data, size_t count) override;
    // Bytes read, 0 when nothing came in time, -1 when the socket is not open.
    // The time-out counts from the last arrival of data.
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
