#ifndef TOLM_TEST_SCIP_EMULATOR_H
#define TOLM_TEST_SCIP_EMULATOR_H

// A stand-in UTM-30LX range finder speaking SCIP 2.0 for tests that run whole programs: it
// answers the connect sequence (QT, BM, PP, VV, SS, TM0/1/2) and GD requests, whose distances
// come from a scan function of the test (by default nothing in sight, sent as 1). Its clock
// advances 25 ms per scan. The SCIP encoding here is written apart from the code under test.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "EmulatorLink.h"

namespace tolm_test
{
  namespace scip
  {
    inline char check(const std::string& text)
    {
      unsigned sum = 0;
      for (unsigned char c : text) {
        sum += c;
      }
      return static_cast<char>((sum & 0x3f) + 0x30);
    }

    inline std::string encode(std::uint32_t value, int width)
    {
      std::string out;
      for (int i = width - 1; i >= 0; --i) {
        out += static_cast<char>(((value >> (6 * i)) & 0x3f) + 0x30);
      }
      return out;
    }

    inline std::string reply(const std::string& echo, const std::string& status,
                             const std::vector<std::string>& data = {})
    {
      std::string out = echo + "\n" + status + check(status) + "\n";
      for (const std::string& line : data) {
        out += line + check(line) + "\n";
      }
      return out + "\n";
    }
  }

  class ScipEmulator : public EmulatedProtocol
  {
  public:
    // Distances in mm for the steps first to last.
    using ScanFunction = std::function<std::vector<std::uint32_t>(int first, int last)>;

    static const int StepsPerTurn = 1440;
    static const int FrontStep = 540;
    static const int LastStep = 1080;

    std::string feed(const char* data, size_t size) override
    {
      std::lock_guard<std::mutex> guard(mutex_);
      std::string out;
      for (size_t i = 0; i < size; ++i) {
        if (data[i] != '\n') {
          // A runaway line without end is noise.
          if (line_.size() > 200) {
            line_.clear();
          }
          line_ += data[i];
          continue;
        }
        commands_.push_back(line_);
        if (answer_) {
          out += handle(line_);
        }
        line_.clear();
      }
      return out;
    }

    bool vanishNow() override
    {
      std::lock_guard<std::mutex> guard(mutex_);
      return vanish_after_scans_ >= 0 && scans_ >= vanish_after_scans_;
    }

    void setScan(const ScanFunction& scan)
    {
      std::lock_guard<std::mutex> guard(mutex_);
      scan_ = scan;
    }

    void setAnswering(bool answer)
    {
      std::lock_guard<std::mutex> guard(mutex_);
      answer_ = answer;
    }

    void vanishAfterScans(int count)
    {
      std::lock_guard<std::mutex> guard(mutex_);
      vanish_after_scans_ = count;
    }

    // Every command line received, without its LF.
    std::vector<std::string> commands()
    {
      std::lock_guard<std::mutex> guard(mutex_);
      return commands_;
    }

    int scans()
    {
      std::lock_guard<std::mutex> guard(mutex_);
      return scans_;
    }

    // The direction of a step, radians, in the sensor's frame.
    static double stepDirection(int step)
    {
      return (step - FrontStep) * 2.0 * 3.141592653589793 / StepsPerTurn;
    }

  private:
    std::string handle(const std::string& command)
    {
      if (command == "QT" || command == "BM" || command == "TM0" || command == "TM2") {
        return scip::reply(command, "00");
      }
      if (command == "TM1") {
        return scip::reply(command, "00", {scip::encode(clock_, 4)});
      }
      if (command == "PP") {
        const char* values[] = {"MODL:UTM-30LX(test)", "DMIN:23", "DMAX:60000", "ARES:1440",
                                "AMIN:0", "AMAX:1080", "AFRT:540", "SCAN:2400"};
        std::string out = "PP\n00P\n";
        for (const char* v : values) {
          out += std::string(v) + ";" + scip::check(v) + "\n";
        }
        return out + "\n";
      }
      if (command == "VV") {
        return scip::reply(command, "00", {"VEND:test;", "PROD:UTM-30LX;"});
      }
      if (command.compare(0, 2, "SS") == 0) {
        // The UTM-30LX's answer to a rate it cannot change over USB.
        return scip::reply(command, "04");
      }
      if (command.size() == 12 && command.compare(0, 2, "GD") == 0) {
        return scanReply(command);
      }
      return scip::reply(command, "0E");
    }

    std::string scanReply(const std::string& command)
    {
      const int first = std::atoi(command.substr(2, 4).c_str());
      const int last = std::atoi(command.substr(6, 4).c_str());
      if (first < 0 || last < first || last > LastStep) {
        return scip::reply(command, "0E");
      }
      std::vector<std::uint32_t> values;
      if (scan_) {
        values = scan_(first, last);
      }
      values.resize(static_cast<size_t>(last - first + 1), 1);
      std::string chars;
      for (std::uint32_t v : values) {
        chars += scip::encode(v, 3);
      }
      std::vector<std::string> lines{scip::encode(clock_, 4)};
      for (size_t pos = 0; pos < chars.size(); pos += 64) {
        lines.push_back(chars.substr(pos, 64));
      }
      clock_ += 25;
      ++scans_;
      return scip::reply(command, "00", lines);
    }

    std::mutex mutex_;
    std::string line_;
    std::vector<std::string> commands_;
    ScanFunction scan_;
    std::uint32_t clock_ = 1000;
    int scans_ = 0;
    bool answer_ = true;
    int vanish_after_scans_ = -1;
  };

  struct EmulatedPole
  {
    double x;
    double y;
    double radius;
  };

  // What a range finder at (x, y) facing heading (radians) sees of the given poles: the nearest
  // hit per step, 1 where nothing is hit.
  inline std::vector<std::uint32_t> renderPoles(const std::vector<EmulatedPole>& poles, double x,
                                                double y, double heading, int first, int last)
  {
    std::vector<std::uint32_t> values;
    for (int step = first; step <= last; ++step) {
      const double a = heading + ScipEmulator::stepDirection(step);
      const double dx = std::cos(a);
      const double dy = std::sin(a);
      double nearest = 0.0;
      for (const EmulatedPole& pole : poles) {
        const double px = x - pole.x;
        const double py = y - pole.y;
        const double b = dx * px + dy * py;
        const double c = px * px + py * py - pole.radius * pole.radius;
        const double disc = b * b - c;
        if (disc < 0.0) {
          continue;
        }
        const double t = -b - std::sqrt(disc);
        if (t > 0.0 && (nearest == 0.0 || t < nearest)) {
          nearest = t;
        }
      }
      values.push_back(nearest > 0.0 ? static_cast<std::uint32_t>(nearest) : 1u);
    }
    return values;
  }
}

#endif
