#ifndef TOLM_TEST_SPY_CONNECTION_H
#define TOLM_TEST_SPY_CONNECTION_H

// A connection that forwards every call to another one and notes what went through: the blocks
// sent and the calls made. Put between a driver and its link to see what the driver does.

#include <string>
#include <vector>
#include "connection/Connection.h"

namespace tolm_test
{
  class SpyConnection : public tolm::Connection
  {
  public:
    explicit SpyConnection(tolm::Connection* wrapped) : wrapped_(wrapped) {}

    std::vector<std::string> sent;
    std::vector<std::string> calls;
    int is_connected_calls = 0;

    std::string allSent() const
    {
      std::string all;
      for (const std::string& s : sent) {
        all += s;
      }
      return all;
    }

    const char* what() override { return wrapped_->what(); }
    bool connect(const char* device, tolm::long32 baudrate) override
    {
      calls.push_back("connect");
      return wrapped_->connect(device, baudrate);
    }
    void disconnect() override
    {
      calls.push_back("disconnect");
      wrapped_->disconnect();
    }
    bool setBaudrate(tolm::long32 baudrate) override { return wrapped_->setBaudrate(baudrate); }
    tolm::long32 baudrate() override { return wrapped_->baudrate(); }
    bool isConnected() override
    {
      ++is_connected_calls;
      return wrapped_->isConnected();
    }
    int send(const char* data, size_t count) override
    {
      sent.emplace_back(data, count);
      return wrapped_->send(data, count);
    }
    int receive(char* data, size_t count, int timeout_msec) override
    {
      return wrapped_->receive(data, count, timeout_msec);
    }
    size_t size() override { return wrapped_->size(); }
    void flush() override { wrapped_->flush(); }
    void clear() override { wrapped_->clear(); }
    void ungetc(char ch) override { wrapped_->ungetc(ch); }

  private:
    tolm::Connection* wrapped_;
  };
}

#endif
