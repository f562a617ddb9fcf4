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
    // A reply later than this many further requests is taken for none. Fewer than the fence texts
    // of one step: of the 99 cluster counts at most one per tens digit could pass for a data line,
    // so a fence that no request in flight echoes is always left.
    constexpr size_t MaxRequestsInFlight = 64;
    static_assert(MaxRequestsInFlight < 99 - 10, "a fence must never share its echo with a request in flight");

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
    // The fields of a scan reply's echo.
    struct ScanEcho
    {
      int first = -1;
      int last = -1;
      int cluster = 1;
      int width = 3;
      bool two_values = false;  // ME: distance and intensity per step
      bool continuous = false;  // MD, MS, ME
      int remaining = 0;        // scans still to come, continuous only
    };

    // How the lines after a scan echo went.
    struct ScanBody
    {
      bool ended = false;   // by the empty line
      bool broken = false;  // a line that cannot be of the reply
      bool stamped = false;
      long decoded = 0;
    };

    // What a single-scan request's read will hand out.
    struct ScanRead
    {
      enum State { Awaited, Read, Lost };
      State state = Awaited;
      bool ok = false;
      std::vector<long32> values;
      bool stamped = false;
      long32 timestamp = 0;
    };

    // A request line sent whose echo has not been read. The sensor answers in order, so an echo
    // belongs to the oldest such request with that echo, and every one before it has lost its
    // reply.
    struct Request
    {
      long id = 0;
      std::string echo;
      std::shared_ptr<ScanRead> scan;  // single scans only
      // The exchange or read that awaited it is over: its reply is late or lost.
      bool lingering = false;
    };

    enum class Await { Echo, TimedOut, Foreign };

    std::string error_message = "not connected.";
    Connection* con = nullptr;
    int laser_state = LaserUnknown;
    bool continuous_pending = false;
    bool qt_sent = false;
    // During the bit-rate search failed exchanges are the rule: it follows the protocol alone.
    bool connecting = false;
    std::deque<Request> requests;
    // A reply was left before its end: the rest of it may still come, and belongs to no request.
    bool remainder = false;
    std::deque<std::shared_ptr<ScanRead>> reads;
    long next_id = 1;
    // The fence is QT; while a QT is in flight, a GD of one measurable step with a cluster count
    // that no request in flight has.
    int fence_step = 0;
    int fence_cluster = 99;
    // Why the last resynchronise left the stream out of step.
    std::string fence_failure;

    bool inStep() const
    {
      if (remainder) {
        return false;
      }
      for (const Request& request : requests) {
        if (request.lingering) {
          return false;
        }
      }
      return true;
    }

    void forget()
    {
      requests.clear();
      reads.clear();
      remainder = false;
    }

    // The rest of a reply that went wrong may still come.
    void leftBehind()
    {
      if (!connecting) {
        remainder = true;
      }
    }

    long sent(const std::string& echo, std::shared_ptr<ScanRead> scan = nullptr)
    {
      // A sensor silent for good would have one more fence a cycle.
      if (requests.size() >= MaxRequestsInFlight) {
        if (requests.front().scan && requests.front().scan->state == ScanRead::Awaited) {
          requests.front().scan->state = ScanRead::Lost;
        }
        requests.pop_front();
      }
      while (reads.size() >= MaxRequestsInFlight) {
        reads.pop_front();
      }
      Request request;
      request.id = next_id++;
      request.echo = echo;
      request.scan = std::move(scan);
      requests.push_back(std::move(request));
      return requests.back().id;
    }

    // What the sensor makes of a request cut short cannot be known: a fence must follow.
    void cutShort(const char* data, int sent_bytes)
    {
      linger(sent(std::string(data, sent_bytes > 0 ? static_cast<size_t>(sent_bytes) : 0)));
    }

    bool readScan(std::vector<long32>& values, long32* timestamp);

    void linger(long id)
    {
      for (Request& request : requests) {
        if (request.id == id) {
          request.lingering = true;
        }
      }
    }

    // One more line of an operation, waiting up to timeout ms per byte; -1 also once the
    // operation has read its share of lines.
    int nextLine(char* buffer, int timeout, int& budget)
    {
      if (budget <= 0) {
        return -1;
      }
      --budget;
      return readTextLine(con, buffer, LineBufferSize, timeout);
    }

    // The rest of a reply, up to its empty line; data lines go to lines when given. False when
    // it stops short.
    bool readToEnd(std::vector<std::string>* lines, int& budget)
    {
      char buffer[LineBufferSize];
      for (;;) {
        const int n = nextLine(buffer, LineTimeout, budget);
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
    }

    static bool parseScanEcho(const char* line, int n, ScanEcho& echo, bool& well_formed)
    {
      const bool single = n >= 2 && line[0] == 'G' && (line[1] == 'D' || line[1] == 'S');
      const bool multi = n >= 2 && line[0] == 'M' && (line[1] == 'D' || line[1] == 'S' || line[1] == 'E');
      if (!single && !multi) {
        return false;
      }
      int interval = 0;
      well_formed = n == (single ? 12 : 15)
                    && readDigits(line + 2, 4, echo.first)
                    && readDigits(line + 6, 4, echo.last)
                    && readDigits(line + 10, 2, echo.cluster)
                    && (single || (readDigits(line + 12, 1, interval) && readDigits(line + 13, 2, echo.remaining)));
      if (echo.cluster == 0) {
        echo.cluster = 1;
      }
      echo.width = line[1] == 'S' ? 2 : 3;
      echo.two_values = line[1] == 'E';
      echo.continuous = multi;
      return true;
    }

    static size_t keptEntries(const ScanEcho& echo)
    {
      return echo.last >= 0 ? static_cast<size_t>(echo.last + 1) * (echo.two_values ? 2 : 1) : 0;
    }

    // The lines of a scan reply after its echo: status, time stamp, data, empty line. Values by
    // step, zeros before the first; entries past the last step are never stored, so a runaway
    // reply cannot grow the vector. Stops at the first line that cannot be of the reply.
    ScanBody readScanBody(const ScanEcho& echo, std::vector<long32>& values, long32* timestamp, int& budget)
    {
      ScanBody body;
      values.clear();
      const size_t keep = keptEntries(echo);
      std::string carried;
      char buffer[LineBufferSize];
      for (int line_number = 1;; ++line_number) {
        const int n = nextLine(buffer, LineTimeout, budget);
        if (n == 0) {
          body.ended = true;
        }
        if (n <= 0) {
          return body;
        }
        if (!scipChecksumOk(buffer, n - 1, buffer[n - 1], true)) {
          logPrintf("checksum error: %s\n", buffer);
          body.broken = true;
          return body;
        }
        if (line_number == 1) {
          if (n != 3) {
            body.broken = true;
            return body;
          }
        } else if (line_number == 2) {
          // Four characters and the check character; anything else is no time stamp.
          if (n != 5) {
            body.broken = true;
            return body;
          }
          if (timestamp) {
            *timestamp = decodeScip(buffer, 4);
          }
          body.stamped = true;
        } else {
          if (line_number == 3 && echo.first > 0) {
            const size_t zeros = static_cast<size_t>(echo.first) * (echo.two_values ? 2 : 1);
            values.assign(zeros < keep ? zeros : keep, 0);
          }
          carried.append(buffer, n - 1);
          size_t pos = 0;
          for (; pos + echo.width <= carried.size(); pos += echo.width) {
            const long32 value = decodeScip(carried.data() + pos, echo.width);
            for (int i = 0; i < echo.cluster; ++i) {
              if (values.size() < keep) {
                values.push_back(value);
              }
              ++body.decoded;
            }
          }
          carried.erase(0, pos);
        }
      }
    }

    // Every step of the range has its value.
    static bool complete(const ScanEcho& echo, const ScanBody& body)
    {
      const long needed = (static_cast<long>(echo.last) - echo.first + 1) * (echo.two_values ? 2 : 1);
      return echo.first >= 0 && echo.last >= 0 && body.decoded >= needed;
    }

    // Takes the rest of the reply whose echo was just read as the reply to a command (no scan)
    // or to a single-scan request.
    void takeReply(const std::shared_ptr<ScanRead>& request_scan, const char* line, int n, int& budget)
    {
      if (!request_scan) {
        if (!readToEnd(nullptr, budget)) {
          leftBehind();
        }
        return;
      }
      ScanRead& scan = *request_scan;
      ScanEcho echo;
      bool well_formed = false;
      parseScanEcho(line, n, echo, well_formed);
      if (!well_formed || scan.state != ScanRead::Awaited) {
        // Its read has given up on it already.
        if (!readToEnd(nullptr, budget)) {
          leftBehind();
        }
        scan.state = ScanRead::Lost;
        return;
      }
      const ScanBody body = readScanBody(echo, scan.values, &scan.timestamp, budget);
      scan.stamped = body.stamped;
      scan.ok = !body.broken && complete(echo, body);
      scan.state = ScanRead::Read;
      // A reply that ended short of its values may have lost a line end in the middle.
      if (!body.ended || body.broken || !scan.ok) {
        leftBehind();
      }
    }

    // Reads until the echo of request target: the replies of the requests before it are taken
    // as theirs on the way, and those whose replies never came are given up. Echo when the
    // target's echo is in buffer (the target then no longer awaited); Foreign when a line came
    // that no request awaits, unless skip_foreign; TimedOut otherwise.
    Await awaitEcho(long target, bool skip_foreign, char* buffer, int& n, int& budget)
    {
      for (;;) {
        n = nextLine(buffer, EchoTimeout, budget);
        if (n < 0) {
          return Await::TimedOut;
        }
        size_t match = requests.size();
        for (size_t i = 0; i < requests.size(); ++i) {
          const std::string& echo = requests[i].echo;
          if (static_cast<size_t>(n) == echo.size() && std::memcmp(buffer, echo.data(), echo.size()) == 0) {
            match = i;
            break;
          }
          if (requests[i].id == target) {
            break;
          }
        }
        // An echo of one zero byte is taken for any command's.
        if (match == requests.size() && n == 1 && buffer[0] == '\0') {
          for (size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].id == target) {
              match = requests[i].scan ? requests.size() : i;
              break;
            }
          }
        }
        if (match == requests.size()) {
          if (skip_foreign) {
            continue;
          }
          return Await::Foreign;
        }
        for (size_t i = 0; i < match; ++i) {
          if (requests.front().scan && requests.front().scan->state == ScanRead::Awaited) {
            requests.front().scan->state = ScanRead::Lost;
          }
          requests.pop_front();
        }
        const Request request = std::move(requests.front());
        requests.pop_front();
        if (request.id == target) {
          return Await::Echo;
        }
        takeReply(request.scan, buffer, n, budget);
      }
    }

    bool qtInFlight() const
    {
      for (const Request& request : requests) {
        if (request.echo == "QT") {
          return true;
        }
      }
      return false;
    }

    // QT, whose reply is never a scan, unless a QT is in flight already: then a GD of one
    // measurable step with a cluster count that no request in flight has.
    std::string fenceText()
    {
      if (!qtInFlight()) {
        return "QT";
      }
      char text[16];
      for (int tries = 0; tries < 100; ++tries) {
        fence_cluster = fence_cluster % 99 + 1;
        std::snprintf(text, sizeof(text), "GD%04d%04d%02d", fence_step, fence_step, fence_cluster);
        // Never the echo of a request in flight, nor a line that could pass for a data line.
        bool taken = scipChecksumOk(text, 11, text[11], false);
        for (const Request& request : requests) {
          taken = taken || request.echo == text;
        }
        if (!taken) {
          break;
        }
      }
      return text;
    }
  };

  ScipChannel::ScipChannel() : pimpl(new pImpl) {}

  ScipChannel::~ScipChannel() = default;

  void ScipChannel::setConnection(Connection* con)
  {
    pimpl->con = con;
    pimpl->forget();
  }

  Connection* ScipChannel::connection() const
  {
    return pimpl->con;
  }

  const char* ScipChannel::what() const
  {
    return pimpl->error_message.c_str();
  }

  // After a fault: a request whose echo nothing else in flight can have (the fence), and
  // everything up to its reply read past. A fence answered 0E found the sensor in its time-adjust
  // mode (a TM0 whose reply went missing), where it refuses everything else: TM2 goes first, as
  // in the connect. In step afterwards, or false with the reason in fence_failure.
  bool ScipChannel::resynchronise()
  {
    pImpl& p = *pimpl;
    if (p.connecting || p.inStep()) {
      return true;
    }
    if (!p.con) {
      p.fence_failure = "no connection";
      return false;
    }
    const std::string fence = p.fenceText();
    const std::string line = fence + "\n";
    const int sent_bytes = p.con->send(line.data(), line.size());
    if (sent_bytes != static_cast<int>(line.size())) {
      if (sent_bytes > 0) {
        p.cutShort(line.data(), sent_bytes);
      }
      p.fence_failure = fence + " not sent whole";
      return false;
    }
    const long id = p.sent(fence);
    char buffer[LineBufferSize];
    int n = 0;
    int budget = MaxReplyLines;
    if (p.awaitEcho(id, true, buffer, n, budget) != pImpl::Await::Echo) {
      p.linger(id);
      p.fence_failure = "no reply to " + fence;
      return false;
    }
    n = p.nextLine(buffer, LineTimeout, budget);
    // Status 0E, read as an exchange reads it.
    const bool time_adjust = n == 3 && hexDigit(buffer[0]) == 0 && hexDigit(buffer[1]) == 14 &&
                             scipChecksumOk(buffer, 2, buffer[2], false);
    p.remainder = n < 0 || (n > 0 && !p.readToEnd(nullptr, budget));
    if (p.remainder) {
      p.fence_failure = "reply to " + fence + " cut short";
      return false;
    }
    if (fence == "QT") {
      p.laser_state = LaserOff;
      p.continuous_pending = false;
    }
    if (time_adjust) {
      leaveTimeAdjustMode();
    }
    return p.inStep();
  }

  void ScipChannel::leaveTimeAdjustMode()
  {
    int status;
    if (exchangeCommand(status, "TM2\n", AcceptOk, nullptr)) {
      pimpl->laser_state = LaserOff;
    } else if (!pimpl->inStep()) {
      pimpl->fence_failure = "time-adjust mode not left";
    }
  }

  bool ScipChannel::inStep() const
  {
    return pimpl->inStep();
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
    const std::string name(command, length > 0 ? length - 1 : 0);
    const std::string timeout_text = "response timeout: " + name;
    // Out of step, the command's reply could not be told from a late one of its kind; a QT
    // with no other QT in flight is the fence itself.
    const bool fence = !pimpl->connecting && !pimpl->inStep() && !pimpl->qtInFlight() &&
                       std::strcmp(command, "QT\n") == 0;
    if (!fence && !resynchronise()) {
      pimpl->error_message = name + " not sent: " + pimpl->fence_failure + ".";
      return false;
    }

    if (std::strcmp(command, "QT\n") != 0) {
      pimpl->qt_sent = false;
    }
    const int sent = con->send(command, length);
    if (sent < 0 || static_cast<size_t>(sent) < length) {
      status = -3;
      if (!pimpl->connecting) {
        pimpl->cutShort(command, sent);
      }
      return false;
    }

    // The echo is the command up to its line end.
    const char* line_end = std::strchr(command, '\n');
    const size_t echo_length = line_end ? static_cast<size_t>(line_end - command) : length;
    char buffer[LineBufferSize];
    int n = 0;
    int budget = MaxReplyLines;
    if (pimpl->connecting) {
      n = pimpl->nextLine(buffer, EchoTimeout, budget);
      const bool echo_ok = (n >= 0 && static_cast<size_t>(n) == echo_length && std::memcmp(buffer, command, echo_length) == 0)
                           || (n == 1 && buffer[0] == '\0');
      if (n >= 0 && !echo_ok) {
        pimpl->error_message = "mismatch response: " + std::string(buffer, n);
        status = -2;
        return false;
      }
    } else {
      // Scans requested before the command are answered before it and kept for their reads.
      const long id = pimpl->sent(std::string(command, echo_length));
      const pImpl::Await got = pimpl->awaitEcho(id, fence, buffer, n, budget);
      if (got != pImpl::Await::Echo) {
        pimpl->linger(id);
      }
      if (got == pImpl::Await::TimedOut) {
        n = -1;
      } else if (got == pImpl::Await::Foreign) {
        pimpl->error_message = "mismatch response: " + std::string(buffer, n);
        status = -2;
        return false;
      }
    }
    if (n < 0) {
      pimpl->error_message = timeout_text;
      return false;
    }

    n = pimpl->nextLine(buffer, LineTimeout, budget);
    if (n < 0) {
      pimpl->error_message = "response timeout.";
      pimpl->leftBehind();
      return false;
    }
    if (n == 3) {
      if (!scipChecksumOk(buffer, 2, buffer[2], true)) {
        status = -4;
        pimpl->leftBehind();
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
    if (!pimpl->readToEnd(lines, budget)) {
      pimpl->leftBehind();
    }
    if (fence && pimpl->inStep()) {
      pimpl->continuous_pending = false;
      if (status == 14) {
        leaveTimeAdjustMode();
      }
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
    pimpl->fence_step = parameters.amin >= 0 && parameters.amin <= 9999 ? parameters.amin : 0;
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
        p.forget();
        p.connecting = true;
      }
      ~Session() { p.connecting = false; }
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
        // The QT's own reply may still come; it is read past then.
        pimpl->sent("QT");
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
    // Out of step, a scan's reply could not be told from a late one.
    if ((continuous || single) && pimpl->con && !resynchronise()) {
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
      auto scan = std::make_shared<pImpl::ScanRead>();
      pimpl->sent(std::string(data, size - 1), scan);
      pimpl->reads.push_back(scan);
    } else if ((single || continuous) && !whole) {
      pimpl->cutShort(data, sent);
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
    const bool ok = pimpl->readScan(values, timestamp);
    if (!ok) {
      pimpl->error_message = "capture fail.";
    }
    return ok;
  }

  bool ScipChannel::pImpl::readScan(std::vector<long32>& values, long32* timestamp)
  {
    if (!reads.empty()) {
      std::shared_ptr<ScanRead> scan = reads.front();
      reads.pop_front();
      if (scan->state == ScanRead::Awaited) {
        long id = 0;
        for (const Request& request : requests) {
          if (request.scan == scan) {
            id = request.id;
          }
        }
        char buffer[LineBufferSize];
        int n = 0;
        int budget = MaxReplyLines;
        // After a reply left before its end, its rest may come first.
        if (awaitEcho(id, remainder, buffer, n, budget) == Await::Echo) {
          takeReply(scan, buffer, n, budget);
        } else {
          linger(id);
          scan->state = ScanRead::Lost;
        }
      }
      if (scan->state == ScanRead::Lost) {
        return false;
      }
      values = std::move(scan->values);
      if (timestamp && scan->stamped) {
        *timestamp = scan->timestamp;
      }
      return scan->ok;
    }

    // Nothing requested: a continuous capture's scan, or whatever the sensor sends unasked.
    // Out of step that could be any earlier request's reply.
    if (!inStep() && !continuous_pending) {
      return false;
    }

    // A broken line ends the reply being read; the reader then looks for a new echo among the
    // lines already received, without waiting.
    ScanEcho echo;
    ScanBody body;
    int timeout = EchoTimeout;
    int budget = MaxReplyLines;
    char buffer[LineBufferSize];
    for (;;) {
      const int n = nextLine(buffer, timeout, budget);
      if (n <= 0) {
        break;
      }
      ScanEcho candidate;
      bool well_formed = false;
      if (parseScanEcho(buffer, n, candidate, well_formed)) {
        if (!well_formed) {
          break;
        }
        echo = candidate;
        if (echo.continuous) {
          laser_state = LaserOn;
          if (echo.two_values) {
            continuous_pending = echo.remaining != 1;
          } else if (echo.remaining == 1) {
            continuous_pending = false;
          } else if (echo.remaining > 1) {
            continuous_pending = true;
          }
        }
        body = readScanBody(echo, values, timestamp, budget);
        if (!body.broken) {
          break;
        }
      } else if (n >= 2 && buffer[0] == 'Q' && buffer[1] == 'T') {
        // The answer to a QT sent during a continuous capture; it has no step range.
        laser_state = LaserOff;
        continuous_pending = false;
        readToEnd(nullptr, budget);
        return false;
      }
      values.clear();
      body = ScanBody();
      timeout = 0;
    }
    return complete(echo, body);
  }
}
