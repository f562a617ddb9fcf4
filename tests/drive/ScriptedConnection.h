#ifndef TOLM_TEST_SCRIPTED_CONNECTION_H
#define TOLM_TEST_SCRIPTED_CONNECTION_H

// A stand-in for the drive controller's byte stream: records every packet sent and every call,
// and answers reads from a script of replies. With acknowledge_writes set, a 'W' packet that has
// no scripted reply gets the controller's 8-byte acknowledgement.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>
#include "connection/Connection.h"

namespace tolm_test
{
  using Bytes = std::vector<std::uint8_t>;

  // Bytes from a list of values, for readable packet literals.
  inline Bytes bytes(std::initializer_list<int> values)
  {
    Bytes out;
    for (int v : values) {
      out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
  }

  // The "run" frame around the given items, with length and both sums filled in independently of
  // the code under test.
  inline Bytes framed(char kind, int item_count, const Bytes& items)
  {
    Bytes out = bytes({'r', 'u', 'n', 0, kind, 0, item_count});
    out.insert(out.end(), items.begin(), items.end());
    out.push_back(0);
    out[3] = static_cast<std::uint8_t>(out.size());
    unsigned sum = 0;
    for (int i = 0; i < 5; ++i) {
      sum += out[i];
    }
    out[5] = static_cast<std::uint8_t>(sum);
    sum = 0;
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
      sum += out[i];
    }
    out.back() = static_cast<std::uint8_t>(sum);
    return out;
  }

  class ScriptedConnection : public tolm::Connection
  {
  public:
    std::vector<Bytes> sent;
    std::deque<Bytes> replies;
    std::vector<std::string> calls;
    std::vector<std::size_t> receive_counts;
    std::vector<int> receive_timeouts;
    bool acknowledge_writes = false;
    bool connect_result = true;
    bool connected = false;
    int short_send = -1;  // when >= 0, send reports this count instead
    std::string text = "scripted failure.";
    bool* destroyed = nullptr;

    ~ScriptedConnection() override
    {
      if (destroyed) {
        *destroyed = true;
      }
    }

    void script(const Bytes& reply) { replies.push_back(reply); }

    const char* what() override { return text.c_str(); }
    bool connect(const char* device, tolm::long32 baudrate) override
    {
      calls.push_back("connect " + std::string(device) + " " + std::to_string(baudrate));
      connected = connect_result;
      return connect_result;
    }
    void disconnect() override
    {
      calls.push_back("disconnect");
      connected = false;
    }
    bool setBaudrate(tolm::long32) override { return true; }
    tolm::long32 baudrate() override { return 0; }
    bool isConnected() override { return connected; }
    int send(const char* data, size_t count) override
    {
      calls.push_back("send");
      sent.emplace_back(data, data + count);
      return short_send >= 0 ? short_send : static_cast<int>(count);
    }
    int receive(char* data, size_t count, int timeout_msec) override
    {
      calls.push_back("receive");
      receive_counts.push_back(count);
      receive_timeouts.push_back(timeout_msec);
      if (replies.empty() && acknowledge_writes && !sent.empty() && sent.back().size() > 4 &&
          sent.back()[4] == 'W') {
        replies.push_back(framed('W', 0, {}));
      }
      if (replies.empty()) {
        return 0;
      }
      Bytes& next = replies.front();
      const std::size_t n = next.size() < count ? next.size() : count;
      std::copy(next.begin(), next.begin() + n, data);
      // Bytes beyond the count stay for the next read, as on a real stream.
      next.erase(next.begin(), next.begin() + n);
      if (next.empty()) {
        replies.pop_front();
      }
      return static_cast<int>(n);
    }
    size_t size() override { return 0; }
    void flush() override {}
    void clear() override {}
    void ungetc(char) override {}
  };
}

#endif
