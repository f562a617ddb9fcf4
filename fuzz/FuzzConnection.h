#ifndef TOLM_FUZZ_CONNECTION_H
#define TOLM_FUZZ_CONNECTION_H

// A byte stream that hands out one fuzz input as if it had arrived from a device: reads never
// wait (the time-out is ignored), they return 0 once the input is used up, and ungetc gives a
// byte back for the next read. What is sent is counted and dropped.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include "connection/Connection.h"

namespace tolm_fuzz
{
  class FuzzConnection : public tolm::Connection
  {
  public:
    // chunk: the most bytes one receive hands out (0: no limit), so a reply can come in pieces.
    FuzzConnection(const std::uint8_t* data, size_t size, size_t chunk = 0)
      : data_(reinterpret_cast<const char*>(data), size), chunk_(chunk)
    {
    }

    const char* what() override { return "fuzz input."; }
    bool connect(const char*, tolm::long32) override { return connected_ = true; }
    void disconnect() override { connected_ = false; }
    bool setBaudrate(tolm::long32 rate) override
    {
      rate_ = rate;
      return true;
    }
    tolm::long32 baudrate() override { return rate_; }
    bool isConnected() override { return connected_; }
    int send(const char*, size_t count) override
    {
      sent_ += count;
      return static_cast<int>(std::min<size_t>(count, 0x7fffffff));
    }
    int receive(char* out, size_t count, int) override
    {
      if (!out) {
        return 0;
      }
      size_t n = 0;
      while (n < count && !pushed_back_.empty()) {
        out[n++] = pushed_back_.back();
        pushed_back_.pop_back();
      }
      size_t take = std::min(count - n, data_.size() - pos_);
      if (chunk_ > 0) {
        take = std::min(take, chunk_ > n ? chunk_ - n : 0);
      }
      std::memcpy(out + n, data_.data() + pos_, take);
      pos_ += take;
      return static_cast<int>(n + take);
    }
    size_t size() override { return pushed_back_.size() + data_.size() - pos_; }
    void flush() override {}
    void clear() override
    {
      pushed_back_.clear();
      pos_ = data_.size();
    }
    void ungetc(char ch) override { pushed_back_.push_back(ch); }

    bool exhausted() const { return pos_ >= data_.size() && pushed_back_.empty(); }
    size_t sent() const { return sent_; }

  private:
    std::string data_;
    size_t pos_ = 0;
    size_t chunk_;
    std::string pushed_back_;
    size_t sent_ = 0;
    bool connected_ = true;
    tolm::long32 rate_ = 115200;
  };
}

#endif
