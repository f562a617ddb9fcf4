#include "range_finder/ScipChannel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

    // The longest reply the protocol can frame, ME for steps 0 to 9999, has 938 data lines. No
    // read takes more lines than this, so a sensor that sends lines without end cannot hold it.
    constexpr int MaxReplyLines = 1024;

    enum LaserState { LaserUnknown = 0, LaserOn = 1, LaserOff = 2 };

    const signed char AcceptOk[] = {0, -1};
    const signed char AcceptBm[] = {0, 2, -1};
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
    // A single-scan request whose reply has not been handed to a read yet.
    struct PendingScan
    {
      enum State { Awaited, Read, Lost };
      std::string echo;  // the request line without its line end
      State state = Awaited;
      bool ok = false;
      std::vector<long32> values;
      bool stamped = false;
      long32 timestamp = 0;
    };

    struct ReadOutcome
    {
      bool ok = false;
      // The reply ended as a reply ends, with every value: nothing of it is left to come.
      bool in_step = false;
      bool stamped = false;
    };

    std::string error_message = "not connected.";
    Connection* con = nullptr;
    int laser_state = LaserUnknown;
    bool continuous_pending = false;
    bool qt_sent = false;
    // Keeping in step. Out of step, the replies still to come may belong to any earlier request,
    // and only the reply to a QT sent afterwards marks where they end.
    bool in_step = true;
    // During the bit-rate search failed exchanges are the rule, not a fault.
    bool connecting = false;
    // QT lines sent whose echo has not been read: a QT reply where another echo is awaited is
    // theirs, late, and is read past.
    int unseen_qts = 0;
    std::deque<PendingScan> pending;

    void outOfStep()
    {
      if (connecting) {
        return;
      }
      in_step = false;
      // Their replies can no longer be told from others: their reads fail.
      for (PendingScan& scan : pending) {
        if (scan.state == PendingScan::Awaited) {
          scan.state = PendingScan::Lost;
        }
      }
    }

    void forgetPending()
    {
      pending.clear();
      in_step = true;
    }

    void qtSent()
    {
      if (unseen_qts < MaxReplyLines) {
        ++unseen_qts;
      }
    }

    bool isStrayQt(const char* line, int n) const
    {
      return unseen_qts > 0 && n == 2 && line[0] == 'Q' && line[1] == 'T';
    }

    // The status of a status line: two hexadecimal characters and their check character, or the
    // one character of SCIP 1.1, negated; -1 when unrecognised. False on a wrong check character.
    static bool statusOf(const char* line, int n, int& status)
    {
      status = -1;
      if (n == 3) {
        if (!scipChecksumOk(line, 2, line[2], true)) {
          return false;
        }
        // Status characters that are no hexadecimal digits leave the status unrecognised.
        const int high = hexDigit(line[0]);
        const int low = hexDigit(line[1]);
        if (high >= 0 && low >= 0) {
          status = high * 16 + low;
        }
      } else if (n == 1) {
        const int digit = hexDigit(line[0]);
        if (digit >= 0) {
          status = -digit;
        }
      }
      return true;
    }

    // Reads lines up to the empty one that ends a reply; data lines go to lines when given.
    // False when the reply stops short of its end.
    bool readToEnd(std::vector<std::string>* lines)
    {
      char buffer[LineBufferSize];
      for (int count = 0; count < MaxReplyLines; ++count) {
        const int n = readTextLine(con, buffer, sizeof(buffer), LineTimeout);
        if (n == 0) {
          return true;
        }
        if (n < 0) {
          return false;
        }
        if (lines) {
          lines->push_back(std::string(buffer, n));
        }
      }
      return false;
    }

    // Reads the next echo line, reading past the replies of earlier QTs when another echo is
    // awaited. The result of readTextLine; -1 also when a QT reply stops short.
    int readEcho(char* buffer, bool qt_awaited)
    {
      for (int count = 0;; ++count) {
        const int n = readTextLine(con, buffer, LineBufferSize, EchoTimeout);
        if (qt_awaited || !isStrayQt(buffer, n) || count >= MaxReplyLines) {
          return n;
        }
        --unseen_qts;
        if (!readToEnd(nullptr)) {
          return -1;
        }
      }
    }

    // Sends QT and reads past everything up to its reply, whose status is given back. Bounded
    // by the line count and the echo wait per line; false leaves the channel out of step.
    bool fence(int& status)
    {
      status = -1;
      if (!con || con->send("QT\n", 3) != 3) {
        return false;
      }
      qtSent();
      char buffer[LineBufferSize];
      for (int count = 0;; ++count) {
        if (count >= MaxReplyLines) {
          return false;
        }
        const int n = readTextLine(con, buffer, sizeof(buffer), EchoTimeout);
        if (n < 0) {
          return false;
        }
        if (n == 2 && buffer[0] == 'Q' && buffer[1] == 'T') {
          break;
        }
      }
      // Maybe the echo of an earlier QT: the later ones' replies are then read past as strays.
      --unseen_qts;
      const int n = readTextLine(con, buffer, sizeof(buffer), LineTimeout);
      if (n < 0 || (n > 0 && (!statusOf(buffer, n, status) || !readToEnd(nullptr)))) {
        return false;
      }
      in_step = true;
      laser_state = LaserOff;
      continuous_pending = false;
      return true;
    }

    bool resynchronise()
    {
      if (in_step || connecting) {
        return true;
      }
      int status;
      return fence(status);
    }

    // Reads one scan reply. With an expected echo (the reply to a request of ours) anything else
    // ends the read at once; without, the reader looks for a new echo after a broken line.
    ReadOutcome readReply(std::vector<long32>& values, long32* timestamp, const std::string* expected)
    {
      ReadOutcome outcome;
      values.clear();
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
      bool ended = false;    // by its empty line
      bool spoiled = false;  // a line that is not of this reply

      auto reset = [&]() {
        values.clear();
        carried.clear();
        decoded = 0;
        line_number = 0;
        timeout = 0;
      };

      char buffer[LineBufferSize];
      for (int count = 0; count < MaxReplyLines; ++count) {
        const int n = readTextLine(con, buffer, sizeof(buffer), timeout);
        if (n == 0) {
          ended = true;
        }
        if (n <= 0) {
          break;
        }

        if (expected && line_number == 0 && isStrayQt(buffer, n)) {
          --unseen_qts;
          if (!readToEnd(nullptr)) {
            spoiled = true;
            break;
          }
          continue;
        }

        // A line that cannot be of the reply being read: in a read of our own request the read
        // ends; otherwise a new echo is looked for among the lines already received.
        bool broken = false;
        if (line_number >= 1 && !scipChecksumOk(buffer, n - 1, buffer[n - 1], true)) {
          logPrintf("checksum error: %s\n", buffer);
          broken = true;
        } else if (line_number == 0) {
          if (expected && (static_cast<size_t>(n) != expected->size() ||
                           std::memcmp(buffer, expected->data(), expected->size()) != 0)) {
            spoiled = true;
            break;
          }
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
              spoiled = true;
              break;
            }
            first = parsed_first;
            last = parsed_last;
            cluster = parsed_cluster == 0 ? 1 : parsed_cluster;
            width = buffer[1] == 'S' ? 2 : 3;
            two_values = buffer[1] == 'E';
            keep = last >= 0 ? static_cast<size_t>(last + 1) * (two_values ? 2 : 1) : 0;
            if (multi) {
              laser_state = LaserOn;
              if (two_values) {
                continuous_pending = remaining != 1;
              } else if (remaining == 1) {
                continuous_pending = false;
              } else if (remaining > 1) {
                continuous_pending = true;
              }
            }
          } else if (n >= 2 && buffer[0] == 'Q' && buffer[1] == 'T') {
            // The answer to a QT sent during a continuous capture.
            laser_state = LaserOff;
            continuous_pending = false;
          } else {
            broken = true;
          }
        } else if (line_number == 1) {
          broken = n != 3;
        } else if (line_number == 2) {
          // Four characters and the check character; anything else is no time stamp.
          broken = n != 5;
          if (!broken && timestamp) {
            *timestamp = decodeScip(buffer, 4);
          }
          outcome.stamped = !broken;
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
        if (broken) {
          if (expected) {
            spoiled = true;
            break;
          }
          reset();
          continue;
        }
        ++line_number;
        timeout = LineTimeout;
      }

      if (first < 0 || last < 0) {
        return outcome;
      }
      if (values.size() > keep) {
        values.resize(keep);
      }
      const long needed = (static_cast<long>(last) - first + 1) * (two_values ? 2 : 1);
      outcome.ok = decoded >= needed;
      // A reply that ended short of its values may have lost a line end in the middle: the
      // rest of it would still come.
      outcome.in_step = ended && !spoiled && outcome.ok;
      return outcome;
    }

    // Scans requested before a command are answered before it: each is read now and kept for
    // its read. False, and out of step, when one of them could not be read to its end.
    bool readAwaitedScans()
    {
      for (PendingScan& scan : pending) {
        if (scan.state != PendingScan::Awaited) {
          continue;
        }
        const ReadOutcome outcome = readReply(scan.values, &scan.timestamp, &scan.echo);
        scan.state = PendingScan::Read;
        scan.ok = outcome.ok;
        scan.stamped = outcome.stamped;
        if (!outcome.in_step) {
          outOfStep();
          return false;
        }
      }
      return true;
    }
  };

  ScipChannel::ScipChannel() : pimpl(new pImpl) {}

  ScipChannel::~ScipChannel() = default;

  void ScipChannel::setConnection(Connection* con)
  {
    if (con != pimpl->con) {
      // QTs sent on the old stream are not answered on this one.
      pimpl->unseen_qts = 0;
    }
    pimpl->con = con;
    pimpl->forgetPending();
  }

  Connection* ScipChannel::connection() const
  {
    return pimpl->con;
  }

  const char* ScipChannel::what() const
  {
    return pimpl->error_message.c_str();
  }

  bool ScipChannel::resynchronise()
  {
    return pimpl->resynchronise();
  }

  bool ScipChannel::inStep() const
  {
    return pimpl->in_step;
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
    const bool is_qt = std::strcmp(command, "QT\n") == 0;
    const std::string timeout_text = "response timeout: " + std::string(command, length > 0 ? length - 1 : 0);

    if (!pimpl->in_step && !pimpl->connecting) {
      // Out of step a QT is the fence itself; any other command waits for the stream to be
      // back in step, so that its reply can be told.
      if (is_qt) {
        if (!pimpl->fence(status)) {
          pimpl->error_message = timeout_text;
          return false;
        }
        return isAccepted(status, accepted);
      }
      if (!pimpl->resynchronise()) {
        pimpl->error_message = timeout_text;
        return false;
      }
    }

    if (!is_qt) {
      pimpl->qt_sent = false;
    }
    const int sent = con->send(command, length);
    if (sent < 0 || static_cast<size_t>(sent) < length) {
      status = -3;
      pimpl->outOfStep();
      return false;
    }
    if (is_qt) {
      pimpl->qtSent();
    }
    if (!pimpl->readAwaitedScans()) {
      pimpl->error_message = timeout_text;
      return false;
    }

    // The echo is the command up to its line end.
    const char* line_end = std::strchr(command, '\n');
    const size_t echo_length = line_end ? static_cast<size_t>(line_end - command) : length;

    char buffer[LineBufferSize];
    int n = pimpl->readEcho(buffer, is_qt);
    if (n < 0) {
      pimpl->error_message = timeout_text;
      pimpl->outOfStep();
      return false;
    }
    const bool echo_ok = (static_cast<size_t>(n) == echo_length && std::memcmp(buffer, command, echo_length) == 0)
                         || (n == 1 && buffer[0] == '\0');
    if (!echo_ok) {
      pimpl->error_message = "mismatch response: " + std::string(buffer, n);
      status = -2;
      pimpl->outOfStep();
      return false;
    }
    if (is_qt) {
      if (pimpl->unseen_qts > 0) {
        --pimpl->unseen_qts;
      }
    } else {
      // Replies come in order: every QT sent before this command has been answered or lost.
      pimpl->unseen_qts = 0;
    }

    n = readTextLine(con, buffer, sizeof(buffer), LineTimeout);
    if (n < 0) {
      pimpl->error_message = "response timeout.";
      pimpl->outOfStep();
      return false;
    }
    if (!pImpl::statusOf(buffer, n, status)) {
      status = -4;
      pimpl->outOfStep();
      return false;
    }

    if (!pimpl->readToEnd(lines)) {
      // Still a reply: its empty line may come later, or never.
      pimpl->outOfStep();
    }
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
    // 02 is a laser that is on already, as after a BM whose reply came too late.
    if (exchangeCommand(status, "BM\n", AcceptBm, nullptr)) {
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
    // A new session: earlier requests are forgotten, and the search below leaves the stream in
    // step (its last exchange was answered) or the connect failed.
    struct Session
    {
      pImpl& p;
      explicit Session(pImpl& impl) : p(impl)
      {
        p.forgetPending();
        p.connecting = true;
      }
      ~Session()
      {
        p.connecting = false;
        p.forgetPending();
      }
    } session(*pimpl);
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
    const bool continuous = size > 1 && data[0] == 'M' && (data[1] == 'D' || data[1] == 'E' || data[1] == 'S');
    // Only a whole request line is answered.
    const bool single = size > 1 && data[0] == 'G' && (data[1] == 'D' || data[1] == 'S') && data[size - 1] == '\n';
    // A request to a sensor out of step could never be told from the earlier ones.
    if ((continuous || single) && pimpl->con && !pimpl->resynchronise()) {
      return -1;
    }
    if (continuous) {
      pimpl->laser_state = LaserOn;
      pimpl->continuous_pending = true;
      pimpl->qt_sent = false;
    }
    if (!pimpl->con) {
      return 0;
    }
    const int sent = pimpl->con->send(data, size);
    const bool whole = sent >= 0 && static_cast<size_t>(sent) == size;
    if (single && whole) {
      pImpl::PendingScan scan;
      scan.echo.assign(data, size - 1);
      pimpl->pending.push_back(std::move(scan));
    } else if ((single || continuous) && !whole) {
      // What the sensor makes of a request cut short cannot be known.
      pimpl->outOfStep();
    }
    return sent;
  }

  bool ScipChannel::readScanReply(std::vector<long32>& values, long32* timestamp)
  {
    values.clear();
    if (!pimpl->con) {
      pimpl->error_message = "no connection.";
      return false;
    }

    if (!pimpl->pending.empty()) {
      pImpl::PendingScan scan = std::move(pimpl->pending.front());
      pimpl->pending.pop_front();
      bool ok = false;
      if (scan.state == pImpl::PendingScan::Awaited) {
        const pImpl::ReadOutcome outcome = pimpl->readReply(values, timestamp, &scan.echo);
        if (!outcome.in_step) {
          pimpl->outOfStep();
        }
        ok = outcome.ok;
      } else if (scan.state == pImpl::PendingScan::Read) {
        // Read ahead of a command that came between the request and this read.
        values = std::move(scan.values);
        if (timestamp && scan.stamped) {
          *timestamp = scan.timestamp;
        }
        ok = scan.ok;
      }
      if (!ok) {
        pimpl->error_message = "capture fail.";
      }
      return ok;
    }

    // Nothing requested: a continuous capture's scan, or whatever the sensor sends unasked.
    // Out of step that could be any earlier request's reply.
    if (!pimpl->in_step && !pimpl->continuous_pending) {
      pimpl->error_message = "capture fail.";
      return false;
    }
    if (!pimpl->readReply(values, timestamp, nullptr).ok) {
      pimpl->error_message = "capture fail.";
      return false;
    }
    return true;
  }
}
