#ifndef TOLM_TEST_LOG_TEXT_H
#define TOLM_TEST_LOG_TEXT_H

// Helpers for the device log tests: whole-file reads and writes, and a walk over a log that
// replaces each header's time (a realTicks value, unknown in advance) by "T".

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tolm_test
{
  inline std::string readFile(const std::string& name)
  {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  inline void writeFile(const std::string& name, const std::string& bytes)
  {
    std::ofstream out(name, std::ios::binary);
    out << bytes;
  }

  // Every value, whatever its kind, is exactly `size` bytes and an LF, so the walk needs no
  // kinds. Returns "" (and no times) when the log is not laid out that way.
  inline std::string maskTimes(const std::string& log, std::vector<int>* times = nullptr)
  {
    std::string out;
    std::vector<int> found;
    size_t at = 0;
    while (at < log.size()) {
      const size_t end = log.find('\n', at);
      const size_t comma = log.find(',', at);
      if (end == std::string::npos || comma == std::string::npos || comma > end) {
        return "";
      }
      const std::string time = log.substr(at, comma - at);
      const std::string rest = log.substr(comma, end - comma);
      const int size = std::stoi(rest.substr(1));
      found.push_back(std::stoi(time));
      out += "T" + rest + "\n";
      at = end + 1;
      if (size >= 0) {
        if (at + size + 1 > log.size() || log[at + size] != '\n') {
          return "";
        }
        out += log.substr(at, size + 1);
        at += size + 1;
      }
    }
    if (times) {
      *times = found;
    }
    return out;
  }
}

#endif
