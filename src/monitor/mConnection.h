#ifndef TOLM_M_CONNECTION_H
#define TOLM_M_CONNECTION_H

// A connection that records the traffic and results of the connection it wraps (Recording) or
// replays them from its "mConnection_<n>.log" paced by the simulation clock (Playback), in
// which the wrapped connection is never opened and a driver that sends other bytes still gets
// the recorded replies. In every other run mode it only forwards.

#include <memory>
#include "connection/Connection.h"

namespace tolm
{
  class mConnection : public Connection
  {
  public:
    // The wrapped connection is not owned; the run mode is read here, once.
    explicit mConnection(Connection* wrapped);
    ~mConnection() override;
    mConnection(const mConnection&) = delete;
    mConnection& operator=(const mConnection&) = delete;

    // In Playback the text stays valid until the next call of what() or destruction.
    const char* what() override;
    bool connect(const char* device, long32 baudrate) override;
    void disconnect() override;
    bool setBaudrate(long32 baudrate) override;
    // In Recording and Playback: the rate of the last setBaudrate, as recorded or replayed.
    long32 baudrate() override;
    bool isConnected() override;
    // In Playback the logged block is read past, whatever it holds, and its count returned,
    // never more than count.
    int send(const char* data, size_t count) override;
    // In Playback: the logged bytes at their logged time, never more than count; a longer
    // logged block was received by another call, and the log stops (-1 from then on).
    int receive(char* data, size_t count, int timeout_msec) override;
    size_t size() override;
    void flush() override;
    void clear() override;
    void ungetc(char ch) override;

    // Playback: true once the log has no record left to replay, or was stopped; reads and
    // writes none. False in every other mode.
    bool logUsedUp();

  private:
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
