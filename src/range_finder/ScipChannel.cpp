#include "range_finder/ScipChannel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "connection/Connection.h"
#include "system/log_printf.h"
#include "system/system_delay.h"

namespace tolm
{
  namespace
  {
    // Lines of up to 81 characters; a longer line comes in pieces. With room for two or more,
    // readTextLine returns 0 only after it consumed a line end, so an empty read is always the
    // end of a reply, never the cut of a long line.
    constexpr size_t LineBufferSize = 82;
    static_assert(LineBufferSize >= 2, "an empty read must mean an empty line");
    constexpr int EchoTimeout = 1000;
    constexpr int LineTimeout = 100;

    enum LaserState { LaserUnknown = 0, LaserOn = 1, LaserOff = 2 };

    const signed char AcceptOk[] = {0, -1};
    const signed char AcceptSs[] = {0, 3, 4, -1};

    int hexDigit(char ch)
    {
      if (ch >= '0' && ch <= '9') {
        return ch - '0';
      }
      if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
      }
      if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
      }
      return -1;
    }

    bool isAccepted(int status, const signed char* accepted)
    {
      if (!accepted) {
        return false;
      }
      for (const signed char* p = accepted; *p != -1; ++p) {
        if (*p == status) {
          return true;
        }
      }
      return false;
    }

    // The decimal number of count digits at text; false when any of them is not a digit.
    bool readDigits(const char* text, int count, int& value)
    {
      value = 0;
      for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
          return false;
        }
        value = value * 10 + (text[i] - '0');
      }
      return true;
    }

    long32 leadingNumber(const std::string& line, size_t from)
    {
      if (line.size() <= from) {
        return 0;
      }
      return static_cast<long32>(std::strtol(line.c_str() + from, nullptr, 10));
    }
  }

  char scipCheckCharacter(const char* text, int size)
  {
    unsigned char sum = 0;
    for (int i = 0; i < size; ++i) {
      sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(text[i]));
    }
    return static_cast<char>((sum & 0x3f) + 0x30);
  }

  bool scipChecksumOk(const char* text, int size, char check, bool report)
  {
    if (size < 0) {
      size = 0;
    }
    if (scipCheckCharacter(text, size) == check) {
      return true;
    }
    if (report) {
      logPrintf("checksum error!\n");
      for (int i = 0; i < size; ++i) {
        logPrintf("%c", text[i]);
      }
      logPrintf(", %d\n", size);
    }
    return false;
  }

  long32 decodeScip(const char* text, int size)
  {
    // Unsigned, so that a long run of characters wraps instead of overflowing.
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
      value = (value << 6) | ((static_cast<unsigned char>(text[i]) - 0x30u) & 0x3fu);
    }
    return static_cast<long32>(value);
  }

  struct ScipChannel::pImpl
  {
    std::string error_message = "not connected.";
    Connection* con = nullptr;
    int laser_state = LaserUnknown;
    bool continuous_pending = false;
    bool qt_sent = false;
    // Replies the sensor still owes, counted by their ends: the sensor answers every request line
    // once and in order, every reply ends with its one empty line, and the echoes of two GD of
    // the same range are alike, so only counting tells a late reply from the awaited one. One
    // more per GD or GS line sent in full and per command whose reply was left behind the owed
    // ones; one less per empty line that the scan reader or the skipping reads.
    int owed_replies = 0;
    // The last request was a single scan, whose reply is then the last one owed.
    bool scan_requested = false;

    void forgetOwedReplies()
    {
      owed_replies = 0;
      scan_requested = false;
    }

    void replyEnded()
    {
      if (owed_replies > 0) {
        --owed_replies;
      }
    }

    // Reads past the next count replies, each line waiting as long as an echo; false on a
    // time-out, the replies not yet ended staying owed (they may still come).
    bool skipReplies(int count)
    {
      char buffer[LineBufferSize];
      while (count > 0) {
        const int n = readTextLine(con, buffer, sizeof(buffer), EchoTimeout);
        if (n < 0) {
          return false;
        }
        if (n == 0) {
          replyEnded();
          --count;
        }
      }
      return true;
    }
  };

  ScipChannel::ScipChannel() : pimpl(new pImpl) {}

  ScipChannel::~ScipChannel() = default;

  void ScipChannel::setConnection(Connection* con)
  {
    pimpl->con = con;
    pimpl->forgetOwedReplies();
  }

  Connection* ScipChannel::connection() const
  {
    return pimpl->con;
  }

  const char* ScipChannel::what() const
  {
    return pimpl->error_message.c_str();
  }

  bool ScipChannel::exchangeCommand(int& status, const char* command, const signed char* accepted,
                                    std::vector<std::string>* lines)
  {
    status = -1;
    Connection* con = pimpl->con;
    if (!con) {
      pimpl->error_message = "no connection.";
      return false;
    }

    const size_t length = std::strlen(command);
    if (std::strcmp(command, "QT\n") != 0) {
      pimpl->qt_sent = false;
    }
    const int sent = con->send(command, length);
    if (sent < 0 || static_cast<size_t>(sent) < length) {
      status = -3;
      return false;
    }

    // The echo is the command up to its line end.
    const char* line_end = std::strchr(command, '\n');
    const size_t echo_length = line_end ? static_cast<size_t>(line_end - command) : length;
    const std::string timeout_text = "response timeout: " + std::string(command, length > 0 ? length - 1 : 0);

    // Scan replies still owed come before this one: read as this reply they would fail it, and
    // this reply would later be taken for the end of a scan reply.
    if (pimpl->owed_replies > 0 && !pimpl->skipReplies(pimpl->owed_replies)) {
      // The sensor is behind: this reply will come after the owed ones, so it is owed as well.
      ++pimpl->owed_replies;
      pimpl->scan_requested = false;
      pimpl->error_message = timeout_text;
      return false;
    }

    char buffer[LineBufferSize];
    int n = readTextLine(con, buffer, sizeof(buffer), EchoTimeout);
    if (n < 0) {
      pimpl->error_message = timeout_text;
      return false;
    }
    const bool echo_ok = (static_cast<size_t>(n) == echo_length && std::memcmp(buffer, command, echo_length) == 0)
                         || (n == 1 && buffer[0] == '\0');
    if (!echo_ok) {
      pimpl->error_message = "mismatch response: " + std::string(buffer, n);
      status = -2;
      return false;
    }

    n = readTextLine(con, buffer, sizeof(buffer), LineTimeout);
    if (n < 0) {
      pimpl->error_message = "response timeout.";
      return false;
    }
    if (n == 3) {
      if (!scipChecksumOk(buffer, 2, buffer[2], true)) {
        status = -4;
        return false;
      }
      // Status characters that are no hexadecimal digits leave the status unrecognised.
      const int high = hexDigit(buffer[0]);
      const int low = hexDigit(buffer[1]);
      if (high >= 0 && low >= 0) {
        status = high * 16 + low;
      }
    } else if (n == 1) {
      // The one-character status of SCIP 1.1.
      const int digit = hexDigit(buffer[0]);
      if (digit >= 0) {
        status = -digit;
      }
    }

    do {
      n = readTextLine(con, buffer, sizeof(buffer), LineTimeout);
      if (n > 0 && lines) {
        lines->push_back(std::string(buffer, n));
      }
    } while (n > 0);

    return isAccepted(status, accepted);
  }

  void ScipChannel::laserOff()
  {
    if (pimpl->laser_state == LaserOff || pimpl->qt_sent) {
      return;
    }
    if (pimpl->continuous_pending) {
      // The QT reply arrives among the scan replies; readScanReply takes it.
      if (pimpl->con) {
        pimpl->con->send("QT\n", 3);
        pimpl->qt_sent = true;
      }
      return;
    }
    int status;
    if (exchangeCommand(status, "QT\n", AcceptOk, nullptr)) {
      pimpl->laser_state = LaserOff;
      pimpl->qt_sent = true;
    }
  }

  void ScipChannel::laserOn()
  {
    if (pimpl->laser_state == LaserOn) {
      return;
    }
    int status;
    if (exchangeCommand(status, "BM\n", AcceptOk, nullptr)) {
      pimpl->laser_state = LaserOn;
    } else {
      pimpl->error_message = "BM fail.";
    }
  }

  bool ScipChannel::loadParameters(ScipParameters& parameters)
  {
    std::vector<std::string> lines;
    int status;
    if (!exchangeCommand(status, "PP\n", AcceptOk, &lines)) {
      pimpl->error_message = "PP fail.";
      return false;
    }
    if (lines.size() != 8) {
      pimpl->error_message = "Invalid PP response.";
      return false;
    }
    for (const std::string& line : lines) {
      // Shorter than a label and its ":" cannot be a parameter line.
      if (line.size() < 5) {
        pimpl->error_message = "Invalid PP response.";
        return false;
      }
      const int n = static_cast<int>(line.size());
      const char check = line[n - 1];
      // Sensors differ on whether the check character covers the ";".
      if (!scipChecksumOk(line.data(), n - 2, check, false) && !scipChecksumOk(line.data(), n - 1, check, true)) {
        pimpl->error_message = "PP checksum error.";
        return false;
      }
    }

    const std::string& model = lines[0];
    parameters.model = model.size() < 8 ? model.substr(5) : model.substr(5, model.size() - 7);
    parameters.dmin = leadingNumber(lines[1], 5);
    parameters.dmax = leadingNumber(lines[2], 5);
    parameters.ares = leadingNumber(lines[3], 5);
    parameters.amin = leadingNumber(lines[4], 5);
    parameters.amax = leadingNumber(lines[5], 5);
    parameters.afrt = leadingNumber(lines[6], 5);
    parameters.scan = leadingNumber(lines[7], 5);
    return true;
  }

  bool ScipChannel::versionLines(std::vector<std::string>& lines)
  {
    int status;
    return exchangeCommand(status, "VV\n", AcceptOk, &lines);
  }

  bool ScipChannel::connect(const char* device, long32 baudrate)
  {
    Connection* con = pimpl->con;
    if (!con) {
      pimpl->error_message = "no connection.";
      return false;
    }
    // A new session: whatever was owed on the old one is thrown away with the input below.
    pimpl->forgetOwedReplies();
    if (!con->connect(device, baudrate)) {
      pimpl->error_message = con->what();
      return false;
    }

    // The wanted rate is tried first when it is one of the usual ones.
    long32 rates[] = {115200, 19200, 38400};
    if (baudrate == 19200) {
      rates[0] = 19200;
      rates[1] = 115200;
    } else if (baudrate == 38400) {
      rates[0] = 38400;
      rates[2] = 115200;
    }

    bool found = false;
    for (long32 rate : rates) {
      if (!con->setBaudrate(rate)) {
        pimpl->error_message = con->what();
        return false;
      }
      con->clear();
      pimpl->forgetOwedReplies();

      int status;
      if (exchangeCommand(status, "QT\n", AcceptOk, nullptr)) {
        pimpl->laser_state = LaserOff;
        found = true;
      } else if (status == -1) {
        pimpl->error_message = "baudrate is not detected.";
      } else if (status == -2) {
        // Left-over traffic of an earlier session: the rate is right.
        con->clear();
        drainInput(con, 100, 0);
        pimpl->forgetOwedReplies();
        found = true;
      } else if (status == -14) {
        int scip_status;
        if (!exchangeCommand(scip_status, "SCIP2.0\n", AcceptOk, nullptr)) {
          pimpl->error_message = "SCIP1.1 protocol is not supported. Please update URG firmware.";
          return false;
        }
        found = true;
      } else if (status == 14) {
        // The sensor was left in its time-adjust mode.
        int tm_status;
        if (exchangeCommand(tm_status, "TM2\n", AcceptOk, nullptr)) {
          pimpl->laser_state = LaserOff;
          found = true;
        }
      }
      if (found) {
        break;
      }
    }
    if (!found) {
      return false;
    }

    if (con->baudrate() == baudrate) {
      return true;
    }

    const int t0 = ticks();
    const bool known_rate = baudrate == 19200 || baudrate == 38400 || baudrate == 57600 || baudrate == 115200;
    const long32 send_rate = known_rate ? baudrate : 115200;
    // Nine characters at most: the rate sent is one of the four above.
    char command[16];
    std::snprintf(command, sizeof(command), "SS%06ld\n", static_cast<long>(send_rate));
    int status;
    if (!exchangeCommand(status, command, AcceptSs, nullptr)) {
      pimpl->error_message = "Baudrate change fail.";
      return false;
    }

    // Let the sensor finish its answer at the old rate before the link changes.
    delay((ticks() - t0) * 4 / 3 + 10);
    if (!con->setBaudrate(baudrate)) {
      pimpl->error_message = con->what();
      return false;
    }
    return true;
  }

  long32 ScipChannel::estimateSensorTime()
  {
    int status;
    if (!exchangeCommand(status, "TM0\n", AcceptOk, nullptr)) {
      return -1;
    }

    std::vector<std::string> lines;
    const int t0 = ticks();
    int t1 = t0;
    const bool tm1_ok = exchangeCommand(status, "TM1\n", AcceptOk, &lines);
    long32 sensor_time = -1;
    if (tm1_ok) {
      t1 = ticks();
      if (!lines.empty() && lines[0].size() >= 4) {
        sensor_time = decodeScip(lines[0].data(), 4);
      }
    }

    if (!exchangeCommand(status, "TM2\n", AcceptOk, nullptr)) {
      return -1;
    }
    if (sensor_time < 0) {
      return -1;
    }
    return sensor_time + (t1 - t0) / 2 + (ticks() - t1);
  }

  int ScipChannel::sendRaw(const char* data, size_t size)
  {
    if (size > 1 && data[0] == 'M' && (data[1] == 'D' || data[1] == 'E' || data[1] == 'S')) {
      pimpl->laser_state = LaserOn;
      pimpl->continuous_pending = true;
      pimpl->qt_sent = false;
      pimpl->scan_requested = false;
    }
    if (!pimpl->con) {
      return 0;
    }
    const int sent = pimpl->con->send(data, size);
    // Only a whole request line is answered.
    const bool single_scan = size > 1 && data[0] == 'G' && (data[1] == 'D' || data[1] == 'S')
                             && data[size - 1] == '\n';
    if (single_scan && sent >= 0 && static_cast<size_t>(sent) == size) {
      ++pimpl->owed_replies;
      pimpl->scan_requested = true;
    }
    return sent;
  }

  bool ScipChannel::readScanReply(std::vector<long32>& values, long32* timestamp)
  {
    values.clear();
    Connection* con = pimpl->con;
    if (!con) {
      pimpl->error_message = "no connection.";
      return false;
    }

    int line_number = 0;
    int first = -1;
    int last = -1;
    int cluster = 1;
    int width = 3;
    bool two_values = false;  // ME: distance and intensity per step
    std::string carried;
    long decoded = 0;
    int timeout = EchoTimeout;
    // Entries past the last step are dropped at the end anyway; not storing them keeps a
    // runaway reply from growing the vector without bound.
    size_t keep = 0;

    // Replies still owed for earlier requests are read past first: a late reply is never the
    // answer to a later request. A continuous capture's replies come after all of them.
    int earlier = pimpl->owed_replies;
    if (pimpl->scan_requested && earlier > 0) {
      --earlier;
    }
    if (earlier > 0 && !pimpl->skipReplies(earlier)) {
      pimpl->error_message = "capture fail.";
      return false;
    }

    auto reset = [&]() {
      values.clear();
      carried.clear();
      decoded = 0;
      line_number = 0;
      timeout = 0;
    };

    char buffer[LineBufferSize];
    for (;;) {
      const int n = readTextLine(con, buffer, sizeof(buffer), timeout);
      if (n == 0) {
        pimpl->replyEnded();
      }
      if (n <= 0) {
        break;
      }

      if (line_number >= 1 && !scipChecksumOk(buffer, n - 1, buffer[n - 1], true)) {
        logPrintf("checksum error: %s\n", buffer);
        reset();
        continue;
      }

      if (line_number == 0) {
        const bool single = n >= 2 && buffer[0] == 'G' && (buffer[1] == 'D' || buffer[1] == 'S');
        const bool multi = n >= 2 && buffer[0] == 'M' && (buffer[1] == 'D' || buffer[1] == 'S' || buffer[1] == 'E');
        if (single || multi) {
          int parsed_first = 0;
          int parsed_last = 0;
          int parsed_cluster = 0;
          int interval = 0;
          int remaining = 0;
          const bool well_formed = n == (single ? 12 : 15)
                                   && readDigits(buffer + 2, 4, parsed_first)
                                   && readDigits(buffer + 6, 4, parsed_last)
                                   && readDigits(buffer + 10, 2, parsed_cluster)
                                   && (single || (readDigits(buffer + 12, 1, interval)
                                                  && readDigits(buffer + 13, 2, remaining)));
          if (!well_formed) {
            break;
          }
          first = parsed_first;
          last = parsed_last;
          cluster = parsed_cluster == 0 ? 1 : parsed_cluster;
          width = buffer[1] == 'S' ? 2 : 3;
          two_values = buffer[1] == 'E';
          keep = last >= 0 ? static_cast<size_t>(last + 1) * (two_values ? 2 : 1) : 0;
          if (multi) {
            pimpl->laser_state = LaserOn;
            if (two_values) {
              pimpl->continuous_pending = remaining != 1;
            } else if (remaining == 1) {
              pimpl->continuous_pending = false;
            } else if (remaining > 1) {
              pimpl->continuous_pending = true;
            }
          }
        } else if (n >= 2 && buffer[0] == 'Q' && buffer[1] == 'T') {
          // The answer to a QT sent during a continuous capture.
          pimpl->laser_state = LaserOff;
          pimpl->continuous_pending = false;
        } else {
          reset();
          continue;
        }
      } else if (line_number == 1) {
        if (n != 3) {
          reset();
          continue;
        }
      } else if (line_number == 2) {
        // Four characters and the check character; anything else is no time stamp.
        if (n != 5) {
          reset();
          continue;
        }
        if (timestamp) {
          *timestamp = decodeScip(buffer, 4);
        }
      } else {
        if (line_number == 3 && first > 0) {
          const size_t zeros = static_cast<size_t>(first) * (two_values ? 2 : 1);
          values.assign(zeros < keep ? zeros : keep, 0);
        }
        carried.append(buffer, n - 1);
        size_t pos = 0;
        for (; pos + width <= carried.size(); pos += width) {
          const long32 value = decodeScip(carried.data() + pos, width);
          for (int i = 0; i < cluster; ++i) {
            if (values.size() < keep) {
              values.push_back(value);
            }
            ++decoded;
          }
        }
        carried.erase(0, pos);
      }
      ++line_number;
      timeout = LineTimeout;
    }

    if (first < 0 || last < 0) {
      pimpl->error_message = "capture fail.";
      return false;
    }
    if (values.size() > keep) {
      values.resize(keep);
    }
    const long needed = (static_cast<long>(last) - first + 1) * (two_values ? 2 : 1);
    if (decoded < needed) {
      pimpl->error_message = "capture fail.";
      return false;
    }
    return true;
  }
}
