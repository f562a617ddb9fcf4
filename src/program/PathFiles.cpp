#include "program/PathFiles.h"

#include <sys/types.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include "geometry/MathUtils.h"
#include "system/split.h"

namespace tolm
{
  namespace
  {
    const long32 kKnownPoleRadius = 300;
    const char* const kDelimiters = " \t";

    struct FileCloser
    {
      void operator()(std::FILE* file) const { std::fclose(file); }
    };
    struct BufferFree
    {
      void operator()(char* buffer) const { std::free(buffer); }
    };

    bool isCSpace(char c)
    {
      return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr;
    }

    // Reads a token as atoi does (leading white space, a sign, decimal digits up to the first
    // other character, 0 when there are none). Unlike atoi, a value beyond 32 bits saturates
    // instead of being undefined.
    long32 tokenValue(const std::string& token)
    {
      const std::int64_t kLimit = static_cast<std::int64_t>(std::numeric_limits<long32>::max()) + 1;
      size_t i = 0;
      while (i < token.size() && isCSpace(token[i])) {
        ++i;
      }
      bool negative = false;
      if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = (token[i] == '-');
        ++i;
      }
      std::int64_t value = 0;
      while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
        value = value * 10 + (token[i] - '0');
        if (value > kLimit) {
          value = kLimit;
        }
        ++i;
      }
      if (negative) {
        value = -value;
      }
      if (value > std::numeric_limits<long32>::max()) {
        return std::numeric_limits<long32>::max();
      }
      return static_cast<long32>(value);
    }

    // Calls add with the values of every line that has exactly `count` tokens. A line ends at a
    // line feed only; a carriage return stays on it (and ends a number that it follows).
    template <class Add>
    bool readLines(const char* file_name, size_t count, Add add)
    {
      if (file_name == nullptr) {
        errno = EINVAL;
        std::perror(nullptr);
        return false;
      }
      std::unique_ptr<std::FILE, FileCloser> file(std::fopen(file_name, "r"));
      if (!file) {
        std::perror(file_name);
        return false;
      }
      char* raw = nullptr;
      size_t capacity = 0;
      std::unique_ptr<char, BufferFree> buffer;
      std::vector<std::string> tokens;
      std::vector<long32> values;
      for (;;) {
        const ssize_t length = ::getline(&raw, &capacity, file.get());
        buffer.release();
        buffer.reset(raw);
        // End of file and a read error both end the reading; the file still counts as read.
        if (length < 0) {
          break;
        }
        std::string line(raw, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n') {
          line.pop_back();
        }
        tokens.clear();
        if (split(tokens, line, kDelimiters, true) != count) {
          continue;
        }
        values.clear();
        for (const std::string& token : tokens) {
          values.push_back(tokenValue(token));
        }
        add(values);
      }
      return true;
    }
  }

  bool loadPath(std::vector<Point<long32>>& path, const char* file_name)
  {
    return readLines(file_name, 2, [&path](const std::vector<long32>& v) {
      path.push_back(Point<long32>(v[0], v[1]));
    });
  }

  bool loadPoles(std::vector<Pole>& poles, const char* file_name)
  {
    return readLines(file_name, 2, [&poles](const std::vector<long32>& v) {
      poles.push_back(Pole(v[0], v[1], kKnownPoleRadius));
    });
  }

  bool loadLines(std::vector<LineRecord>& lines, const char* file_name)
  {
    return readLines(file_name, 4, [&lines](const std::vector<long32>& v) {
      const Point<long32> start(v[0], v[1]);
      const Point<long32> end(v[2], v[3]);
      // Differences in double: the coordinates may lie far enough apart to overflow 32 bits.
      const double dx = static_cast<double>(end.x) - start.x;
      const double dy = static_cast<double>(end.y) - start.y;
      lines.push_back(LineRecord(start, rad(std::atan2(dy, dx)), distance(start, end)));
    });
  }
}
