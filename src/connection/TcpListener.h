#ifndef TOLM_TCP_LISTENER_H
#define TOLM_TCP_LISTENER_H

// The TCP server on which a simulated device waits for its client; loopback host only.
// An accepted connection is handed out as a TcpipSocket that the caller owns and that
// outlives the listener. May be built on one thread and polled on another. Time-outs in ms.

#include <memory>

namespace tolm
{
  class TcpipSocket;

  class TcpListener
  {
  public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // False when the port cannot be taken (or this listener already listens).
    bool listen(unsigned short port);
    void close();
    // The port listened on (the one the system chose when 0 was asked), 0 when idle.
    unsigned short port() const;
    // The next client as a new socket owned by the caller, or nullptr after timeout_msec
    // (0 polls, -1 waits without limit).
    TcpipSocket* accept(int timeout_msec);
    // Always "no error.".
    const char* what() const;
    // Always "unknown"; kept for callers that ask for it.
    const char* info() const;

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
