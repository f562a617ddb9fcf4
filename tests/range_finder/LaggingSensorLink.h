#ifndef TOLM_TEST_LAGGING_SENSOR_LINK_H
#define TOLM_TEST_LAGGING_SENSOR_LINK_H

// A stand-in UTM-30LX on a link with a clock of its own, for the driver's time-outs: a read that
// waits moves the clock instead of sleeping, so a reply seconds late costs no wall time. The
// sensor answers every request line once and in order, each reply after the previous one; a test
// can hold any GD reply or command reply back, pause in the middle of a GD reply, drop it, change
// its bytes, or have it send data lines for a while without end. Scan n (GD requests counted from
// 1) carries the distance n on every step and the time stamp n, so every scan says which request
// it answers. A stall can hold every reply back until a given time. fault_end_msec tells when the
// last spoiled reply was over. In the time-adjust mode (commands.knows_time) GD is answered with
// status 0E like every other command.

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "ScriptedConnection.h"

namespace tolm_test
{
  class LaggingSensorLink : public tolm::Connection
  {
  public:
    static const int Dropped = -1;

    long now_msec = 0;
    int latency_msec = 20;              // request to reply, when the sensor is not behind
    std::map<int, int> late_msec;       // GD number: extra wait before its reply, or Dropped
    std::map<int, std::pair<size_t, int>> pause_inside;  // GD number: after this many bytes, pause ms
    std::map<int, std::function<std::string(const std::string&)>> mangle;  // GD number: its reply changed
    std::map<int, int> endless_msec;    // GD number: data lines, one a millisecond, for this long
    // Command (its line without LF) and occurrence, from 1: extra wait before its reply.
    std::map<std::pair<std::string, int>, int> late_command_msec;
    // Any reply, GD or command: may change it, drop it (empty), hold it back or pause inside it
    // (after so many bytes, for so long); true when it did.
    using Spoiler = std::function<bool(const std::string& request, std::string& reply, int& extra_msec,
                                       std::pair<size_t, int>& pause)>;
    Spoiler spoil;
    long hold_until_msec = 0;           // no reply comes before this; those held come then, in order
    long fault_end_msec = 0;
    std::vector<std::string> sent;
    std::vector<long> sent_at;          // the clock at each send
    FakeSensor commands;                // answers everything but GD
    int gd_count = 0;
    bool open = false;
    long32 rate = 0;

    const char* what() override { return "lagging link failure."; }
    bool connect(const char*, long32) override { return open = true; }
    void disconnect() override { open = false; }
    bool setBaudrate(long32 baudrate) override
    {
      rate = baudrate;
      return true;
    }
    long32 baudrate() override { return rate; }
    bool isConnected() override { return open; }

    int send(const char* data, size_t count) override
    {
      sent.emplace_back(data, count);
      sent_at.push_back(now_msec);
      held_.append(data, count);
      for (size_t end; (end = held_.find('\n')) != std::string::npos;) {
        answer(held_.substr(0, end));
        held_.erase(0, end + 1);
      }
      return static_cast<int>(count);
    }

    int receive(char* data, size_t count, int timeout_msec) override
    {
      if (incoming_.empty() || incoming_.front().at > now_msec + timeout_msec) {
        now_msec += timeout_msec;
        return 0;
      }
      if (incoming_.front().at > now_msec) {
        now_msec = incoming_.front().at;
      }
      size_t n = 0;
      while (n < count && !incoming_.empty() && incoming_.front().at <= now_msec) {
        data[n++] = incoming_.front().ch;
        incoming_.pop_front();
      }
      return static_cast<int>(n);
    }

    size_t size() override
    {
      size_t n = 0;
      while (n < incoming_.size() && incoming_[n].at <= now_msec) {
        ++n;
      }
      return n;
    }

    void flush() override {}

    void clear() override
    {
      while (!incoming_.empty() && incoming_.front().at <= now_msec) {
        incoming_.pop_front();
      }
    }

    void ungetc(char ch) override { incoming_.push_front({now_msec, ch}); }

    // Moves the clock on to the given time, as the rest of a control cycle would.
    void waitUntil(long msec)
    {
      if (msec > now_msec) {
        now_msec = msec;
      }
    }

  private:
    struct Byte
    {
      long at;
      char ch;
    };

    void answer(const std::string& line)
    {
      std::string reply;
      int extra = 0;
      int endless = 0;
      bool spoiled = false;
      std::pair<size_t, int> pause(0, 0);
      commands.clock_msec = static_cast<std::uint32_t>(now_msec);
      if (line.compare(0, 2, "GD") == 0 && line.size() == 12 && commands.time_adjust) {
        ++gd_count;
        reply = commands(line + "\n", rate);
      } else if (line.compare(0, 2, "GD") == 0 && line.size() == 12) {
        const int n = ++gd_count;
        const auto late = late_msec.find(n);
        if (late != late_msec.end() && late->second == Dropped) {
          noteFault(now_msec);
          return;
        }
        extra = late != late_msec.end() ? late->second : 0;
        const auto inside = pause_inside.find(n);
        if (inside != pause_inside.end()) {
          pause = inside->second;
        }
        const int first = std::stoi(line.substr(2, 4));
        const int last = std::stoi(line.substr(6, 4));
        const std::vector<std::uint32_t> values(static_cast<size_t>(last - first + 1), static_cast<std::uint32_t>(n));
        reply = scanReply(line, static_cast<std::uint32_t>(n), values);
        const auto change = mangle.find(n);
        if (change != mangle.end()) {
          reply = change->second(reply);
        }
        const auto stream = endless_msec.find(n);
        if (stream != endless_msec.end()) {
          endless = stream->second;
        }
        spoiled = late != late_msec.end() || inside != pause_inside.end() || change != mangle.end() || endless > 0;
      } else {
        const int occurrence = ++command_count_[line];
        const auto late = late_command_msec.find({line, occurrence});
        if (late != late_command_msec.end()) {
          extra = late->second;
          spoiled = true;
        }
        reply = commands(line + "\n", rate);
      }
      if (spoil && !reply.empty() && spoil(line, reply, extra, pause)) {
        spoiled = true;
        if (reply.empty()) {
          noteFault(now_msec);
        }
      }
      if (reply.empty()) {
        return;
      }
      long at = now_msec + latency_msec;
      if (at < busy_until_) {
        at = busy_until_;
      }
      if (at < hold_until_msec) {
        at = hold_until_msec;
        spoiled = true;
      }
      at += extra;
      for (size_t i = 0; i < reply.size(); ++i) {
        if (pause.second > 0 && i == pause.first) {
          at += pause.second;
        }
        if (endless > 0 && i == reply.size() - 1) {
          // Before the empty line: full data lines for the whole stretch.
          const std::string data = withCheck(std::string(64, '0')) + "\n";
          for (int k = 0; k < endless; ++k) {
            ++at;
            for (char c : data) {
              incoming_.push_back({at, c});
            }
          }
        }
        incoming_.push_back({at, reply[i]});
      }
      busy_until_ = at;
      if (spoiled) {
        noteFault(at);
      }
    }

    void noteFault(long at)
    {
      if (at > fault_end_msec) {
        fault_end_msec = at;
      }
    }

    std::map<std::string, int> command_count_;

    std::string held_;
    std::deque<Byte> incoming_;
    long busy_until_ = 0;
  };
}

#endif
