#ifndef TOLM_TEST_SCRIPTED_CONNECTION_H
#define TOLM_TEST_SCRIPTED_CONNECTION_H

// A byte stream for protocol tests: it records every send and rate change, hands out scripted
// input, and answers each send through a responder (a stand-in sensor). Reads never sleep: a read
// that finds nothing adds its time-out to waited_msec, so tests see exactly how long a real link
// would have waited without spending that time. Also a SCIP encoder written independently of the
// code under test, to build replies.

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>
#include "connection/Connection.h"

namespace tolm_test
{
  using tolm::long32;

  class ScriptedConnection : public tolm::Connection
  {
  public:
    // Gets each block sent and the rate in force; returns the bytes the sensor answers.
    using Responder = std::function<std::string(const std::string& sent, long32 rate)>;

    std::string input;                 // bytes waiting to be read
    std::deque<std::string> replies;   // used when there is no responder: one per send
    Responder responder;
    std::vector<std::string> sent;     // every send, in order
    std::vector<long32> rates;         // every setBaudrate, in order
    long waited_msec = 0;              // sum of the time-outs of reads that found nothing
    int clears = 0;
    int connects = 0;
    int disconnects = 0;
    bool open = false;
    bool connect_ok = true;
    bool baudrate_ok = true;
    int send_limit = -1;               // when not negative, at most this many bytes are "sent"
    std::string error = "scripted link failure.";
    long32 rate = 0;
    std::string device;

    const char* what() override { return error.c_str(); }

    bool connect(const char* name, long32 baudrate) override
    {
      ++connects;
      device = name ? name : "";
      (void)baudrate;
      open = connect_ok;
      return connect_ok;
    }

    void disconnect() override
    {
      ++disconnects;
      open = false;
    }

    bool setBaudrate(long32 baudrate) override
    {
      rates.push_back(baudrate);
      if (!baudrate_ok) {
        return false;
      }
      rate = baudrate;
      return true;
    }

    long32 baudrate() override { return rate; }
    bool isConnected() override { return open; }

    int send(const char* data, size_t count) override
    {
      const std::string block(data, count);
      sent.push_back(block);
      if (responder) {
        input += responder(block, rate);
      } else if (!replies.empty()) {
        input += replies.front();
        replies.pop_front();
      }
      if (send_limit >= 0 && static_cast<size_t>(send_limit) < count) {
        return send_limit;
      }
      return static_cast<int>(count);
    }

    int receive(char* data, size_t count, int timeout_msec) override
    {
      if (input.empty()) {
        waited_msec += timeout_msec;
        return 0;
      }
      const size_t n = count < input.size() ? count : input.size();
      std::memcpy(data, input.data(), n);
      input.erase(0, n);
      return static_cast<int>(n);
    }

    size_t size() override { return input.size(); }
    void flush() override {}

    void clear() override
    {
      ++clears;
      input.clear();
    }

    void ungetc(char ch) override { input.insert(input.begin(), ch); }

    // Everything sent, joined.
    std::string allSent() const
    {
      std::string all;
      for (const std::string& s : sent) {
        all += s;
      }
      return all;
    }
  };

  // --- SCIP encoding, independent of the code under test ---

  inline char checkChar(const std::string& text)
  {
    unsigned sum = 0;
    for (unsigned char c : text) {
      sum += c;
    }
    return static_cast<char>((sum & 0x3f) + 0x30);
  }

  inline std::string withCheck(const std::string& text) { return text + checkChar(text); }

  inline std::string encode(std::uint32_t value, int width)
  {
    std::string out;
    for (int i = width - 1; i >= 0; --i) {
      out += static_cast<char>(((value >> (6 * i)) & 0x3f) + 0x30);
    }
    return out;
  }

  // A whole reply: echo, status line, data lines (each given without its check character), end.
  inline std::string reply(const std::string& echo, const std::string& status,
                           const std::vector<std::string>& data = {})
  {
    std::string out = echo + "\n" + withCheck(status) + "\n";
    for (const std::string& line : data) {
      out += withCheck(line) + "\n";
    }
    return out + "\n";
  }

  // A scan reply: the values (already one per cluster) cut into lines of 64 characters.
  inline std::string scanReply(const std::string& echo, std::uint32_t timestamp,
                               const std::vector<std::uint32_t>& values, int width = 3,
                               const std::string& status = "00")
  {
    std::string chars;
    for (std::uint32_t v : values) {
      chars += encode(v, width);
    }
    std::vector<std::string> lines{encode(timestamp, 4)};
    for (size_t pos = 0; pos < chars.size(); pos += 64) {
      lines.push_back(chars.substr(pos, 64));
    }
    return reply(echo, status, lines);
  }

  struct SensorProfile
  {
    std::vector<std::string> pp_lines;  // complete lines, check characters included
    std::string ss_status;
  };

  // The UTM-30LX as the simulator answers it: the model line's check character covers the ";",
  // the number lines' stop before it.
  inline SensorProfile utm30lx()
  {
    return {{"MODL:UTM-30LX(Hokuyo Automatic Co.,Ltd.);P", "DMIN:23;7", "DMAX:60000;J", "ARES:1440;^",
             "AMIN:0;?", "AMAX:1080;Z", "AFRT:540;0", "SCAN:2400;U"},
            "04"};
  }

  inline SensorProfile urg04lx()
  {
    const char* lines[] = {"DMIN:20", "DMAX:5600", "ARES:1024", "AMIN:44", "AMAX:725", "AFRT:384", "SCAN:600"};
    SensorProfile p;
    p.pp_lines.push_back(withCheck("MODL:URG-04LX(Hokuyo Automatic Co.,Ltd.);"));
    for (const char* l : lines) {
      p.pp_lines.push_back(std::string(l) + ";" + checkChar(l));
    }
    p.ss_status = "00";
    return p;
  }

  // A sensor that answers the commands of the connect sequence and of the laser; scan requests
  // are answered from the queue scans (one reply per GD or MD sent, nothing when empty). With
  // knows_time it also has the time-adjust mode: TM0 enters it, TM1 reads clock_msec there (and is
  // refused with 01 outside it), TM2 leaves it, and while in it every other command is answered
  // with status 0E.
  struct FakeSensor
  {
    SensorProfile profile = utm30lx();
    bool laser_on = false;
    std::deque<std::string> scans;
    std::vector<std::string> version = {"VEND:Hokuyo;[", "PROD:UTM-30LX;;"};
    bool knows_time = false;
    bool time_adjust = false;
    std::uint32_t clock_msec = 0;

    std::string operator()(const std::string& sent, long32)
    {
      if (sent.size() < 2 || sent.back() != '\n') {
        return "";
      }
      const std::string cmd = sent.substr(0, sent.size() - 1);
      if (knows_time && cmd.compare(0, 2, "TM") == 0) {
        if (cmd == "TM0") {
          time_adjust = true;
        } else if (cmd == "TM2") {
          time_adjust = false;
        } else if (cmd == "TM1") {
          return time_adjust ? reply(cmd, "00", {encode(clock_msec, 4)}) : reply(cmd, "01");
        }
        return reply(cmd, "00");
      }
      if (time_adjust) {
        return reply(cmd, "0E");
      }
      if (cmd == "QT") {
        laser_on = false;
        return reply(cmd, "00");
      }
      if (cmd == "BM") {
        const bool was_on = laser_on;
        laser_on = true;
        return reply(cmd, was_on ? "02" : "00");
      }
      if (cmd == "PP") {
        std::string out = "PP\n" + withCheck("00") + "\n";
        for (const std::string& l : profile.pp_lines) {
          out += l + "\n";
        }
        return out + "\n";
      }
      if (cmd.compare(0, 2, "SS") == 0) {
        return reply(cmd, profile.ss_status);
      }
      if (cmd == "VV") {
        std::string out = "VV\n" + withCheck("00") + "\n";
        for (const std::string& l : version) {
          out += l + "\n";
        }
        return out + "\n";
      }
      if (cmd.compare(0, 2, "GD") == 0 || cmd.compare(0, 2, "MD") == 0) {
        if (scans.empty()) {
          return "";
        }
        std::string out = scans.front();
        scans.pop_front();
        return out;
      }
      return "";
    }
  };
}

#endif
