#include "range_finder/ScipChannel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include "connection/Connection.h"
#include "range_finder/RequestsInFlight.h"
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
    // read, exchange or fence takes more lines than this for its own reply and the lines that no
    // request in flight claims, nor for the reply of each request before its own, so a sensor
    // that sends lines without end cannot hold it.
    constexpr int MaxReplyLines = 1024;

    // The most single-scan requests sent ahead of their reads. Beyond it a request sends nothing
    // and its read fails, so the scans kept for their reads stay bounded.
    constexpr size_t MaxScansAhead = 128;
    const char* const CaptureFail = "capture fail.";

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

    // A whole GD or GS request line: only a whole line is answered.
    bool isSingleScan(const char* data, size_t size)
    {
      return size > 1 && data[0] == 'G' && (data[1] == 'D' || data[1] == 'S') && data[size - 1] == '\n';
    }

    bool isContinuous(const char* data, size_t size)
    {
      return size > 1 && data[0] == 'M' && (data[1] == 'D' || data[1] == 'E' || data[1] == 'S');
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

    // The read of a single-scan request: the reply, once another read or exchange has taken it.
    // Neither taken nor in flight, its reply went missing. A request that was not sent has no
    // id: its read fails with the reason, once for each such request in a row.
    struct ScanRead
    {
      RequestsInFlight::Id id = 0;
      bool taken = false;
      bool ok = false;
      std::vector<long32> values;
      bool stamped = false;
      long32 timestamp = 0;
      std::string not_sent;
      size_t repeats = 1;
    };

    // How the rest of a command reply after its echo went, and who reads it.
    enum class Rest { Whole, NoStatus, WrongCheck, NoEnd };
    enum class Reader { Exchange, Fence };
    enum class Await { Echo, TimedOut, Foreign };
    // How a fence went: its reply came whole, or where it stopped.
    enum class Fenced { Answered, NotSent, NoEcho, NoStatus, NoEnd };
    using Echo = RequestsInFlight::Echo;

    std::string error_message = "not connected.";
    Connection* con = nullptr;
    int laser_state = LaserUnknown;
    bool continuous_pending = false;
    bool qt_sent = false;
    RequestsInFlight in_flight;
    std::deque<ScanRead> reads;
    // Why the last fence left the stream out of step.
    std::string fence_failure;
    // A fence was answered 0E: the sensor is in its time-adjust mode until a TM2 is accepted.
    bool time_adjust = false;
    // The QT that laserOff sent during a continuous capture, read among the scans.
    RequestsInFlight::Id capture_qt = 0;

    void forget()
    {
      in_flight.forget();
      reads.clear();
      time_adjust = false;
    }

    // What the sensor makes of a request cut short cannot be known: a fence must follow. A
    // request of which no byte went out is not in flight.
    void requestCutShort(const char* data, int sent_bytes)
    {
      if (sent_bytes > 0) {
        const std::string part(data, static_cast<size_t>(sent_bytes));
        in_flight.replyGivenUp(in_flight.requestSent(part, RequestsInFlight::Kind::Command));
      }
    }

    // Single-scan requests sent whose reads have not come yet.
    size_t scansAhead() const
    {
      size_t ahead = 0;
      for (const ScanRead& read : reads) {
        ahead += read.not_sent.empty() ? 1 : 0;
      }
      return ahead;
    }

    // Whether fewer than the most scans wait for their reads; if not, the request's read is made
    // to fail with the reason.
    bool roomForScan()
    {
      if (scansAhead() < MaxScansAhead) {
        return true;
      }
      scanNotSent("capture fail: " + std::to_string(MaxScansAhead) + " scans already wait for their reads.");
      return false;
    }

    // A single-scan request not sent: its read fails in its turn, with the reason. Requests not
    // sent in a row share one entry, so a caller that never reads cannot grow the reads.
    void scanNotSent(const std::string& reason)
    {
      if (!reads.empty() && reads.back().not_sent == reason) {
        ++reads.back().repeats;
        return;
      }
      ScanRead read;
      read.not_sent = reason;
      reads.push_back(std::move(read));
    }

    // Sends a scan request whose checks are done, and keeps track of it: a single-scan request
    // sent whole gets its read; one cut short is owed, and its read fails.
    int sendRequest(const char* data, size_t size)
    {
      const bool single = isSingleScan(data, size);
      const bool continuous = isContinuous(data, size);
      if (continuous) {
        laser_state = LaserOn;
        continuous_pending = true;
        qt_sent = false;
      }
      if (!con) {
        return 0;
      }
      const int sent_bytes = con->send(data, size);
      const bool whole = sent_bytes >= 0 && static_cast<size_t>(sent_bytes) == size;
      if (single && whole) {
        ScanRead read;
        read.id = in_flight.requestSent(std::string(data, size - 1), RequestsInFlight::Kind::Scan);
        reads.push_back(std::move(read));
      } else if ((single || continuous) && !whole) {
        requestCutShort(data, sent_bytes);
        if (single) {
          scanNotSent(CaptureFail);
        }
      }
      return sent_bytes;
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

    // The rest of a command reply after its echo: the status line, read as a status (-1 when
    // unrecognised), then data lines to the empty line, appended to lines when given. An exchange
    // reads it as the protocol has it: a wrong check character on the status line is reported
    // and ends the read at once (status -4), and at least one line follows the status line. A
    // fence reads past to the first empty line and leaves a wrong check unrecognised.
    Rest readCommandRest(int& status, std::vector<std::string>* lines, Reader reader, int& budget)
    {
      const bool strict = reader == Reader::Exchange;
      char buffer[LineBufferSize];
      const int n = nextLine(buffer, LineTimeout, budget);
      if (n < 0) {
        return Rest::NoStatus;
      }
      if (n == 0 && !strict) {
        return Rest::Whole;
      }
      if (n == 3) {
        if (!scipChecksumOk(buffer, 2, buffer[2], strict)) {
          if (strict) {
            status = -4;
            return Rest::WrongCheck;
          }
        } else {
          // Status characters that are no hexadecimal digits leave the status unrecognised.
          const int high = hexDigit(buffer[0]);
          const int low = hexDigit(buffer[1]);
          if (high >= 0 && low >= 0) {
            status = high * 16 + low;
          }
        }
      } else if (n == 1) {
        // The one-character status of SCIP 1.1.
        const int digit = hexDigit(buffer[0]);
        if (digit >= 0) {
          status = -digit;
        }
      }
      return readToEnd(lines, budget) ? Rest::Whole : Rest::NoEnd;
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

    // The rest of a reply that nobody takes, up to its empty line.
    void readPast(int& budget)
    {
      if (!readToEnd(nullptr, budget)) {
        in_flight.replyUnfinished();
      }
    }

    // The rest of a single-scan request's reply, whose echo is line, taken for its read.
    void takeScan(ScanRead& read, const char* line, int n, int& budget)
    {
      ScanEcho echo;
      bool well_formed = false;
      parseScanEcho(line, n, echo, well_formed);
      if (!well_formed) {
        readPast(budget);
        return;
      }
      const ScanBody body = readScanBody(echo, read.values, &read.timestamp, budget);
      read.stamped = body.stamped;
      read.ok = !body.broken && complete(echo, body);
      read.taken = true;
      // A reply that ended short of its values may have lost a line end in the middle.
      if (!body.ended || body.broken || !read.ok) {
        in_flight.replyUnfinished();
      }
    }

    // The rest of the reply to an earlier request, read while awaiting a later one: a scan is
    // kept for its read; a command's reply, or one whose reader gave up, is read past.
    void takeEarlier(const Echo& echo, const char* line, int n, int& budget)
    {
      if (echo.kind == RequestsInFlight::Kind::Command || echo.owed) {
        readPast(budget);
        return;
      }
      // A scan in flight whose reply is not owed has its read kept: a read leaves the list
      // only to take its reply, which is then taken, given up or gone.
      for (ScanRead& pending : reads) {
        if (pending.id == echo.id) {
          takeScan(pending, line, n, budget);
          return;
        }
      }
    }

    // Reads until the echo of the awaited request, taking the replies of the requests before it
    // on the way. Echo when its echo is in buffer; Foreign when a line came that no request
    // awaits, unless skip_foreign; TimedOut otherwise. Unless its echo came, its reply is given up.
    // The reply of each request before the awaited one is read within a budget of lines of its
    // own, so that a command behind the longest scans ahead reads them all; such replies are at
    // most as many as the requests in flight.
    Await awaitEcho(RequestsInFlight::Id awaited, bool skip_foreign, char* buffer, int& n, int& budget)
    {
      for (;;) {
        n = nextLine(buffer, EchoTimeout, budget);
        if (n < 0) {
          in_flight.replyGivenUp(awaited);
          return Await::TimedOut;
        }
        const Echo echo = in_flight.echoRead(buffer, static_cast<size_t>(n), awaited);
        if (echo.of == Echo::Awaited) {
          return Await::Echo;
        }
        if (echo.of == Echo::Earlier) {
          // Its echo is the first line of its own budget.
          ++budget;
          int reply_budget = MaxReplyLines - 1;
          takeEarlier(echo, buffer, n, reply_budget);
        } else if (!skip_foreign) {
          in_flight.replyGivenUp(awaited);
          return Await::Foreign;
        }
      }
    }

    // The one fence: a request whose echo nothing else in flight can have, and everything up to
    // its reply read past; the reply itself is read to its first empty line, its status into
    // status (-1 when unrecognised). Answered, it settles every earlier reply.
    Fenced fence(int& status)
    {
      status = -1;
      char buffer[LineBufferSize];
      int n = 0;
      int budget = MaxReplyLines;
      const std::string text = in_flight.fence();
      const std::string line = text + "\n";
      const int sent_bytes = con->send(line.data(), line.size());
      if (sent_bytes != static_cast<int>(line.size())) {
        requestCutShort(line.data(), sent_bytes);
        fence_failure = text + " not sent whole";
        return Fenced::NotSent;
      }
      const RequestsInFlight::Id id = in_flight.requestSent(text, RequestsInFlight::Kind::Command);
      if (awaitEcho(id, true, buffer, n, budget) != Await::Echo) {
        fence_failure = "no reply to " + text;
        return Fenced::NoEcho;
      }
      const Rest rest = readCommandRest(status, nullptr, Reader::Fence, budget);
      if (rest != Rest::Whole) {
        in_flight.replyUnfinished();
        fence_failure = "reply to " + text + " cut short";
        return rest == Rest::NoStatus ? Fenced::NoStatus : Fenced::NoEnd;
      }
      in_flight.fenceAnswered();
      if (text == "QT") {
        laser_state = LaserOff;
        continuous_pending = false;
      }
      time_adjust = status == 14;
      return Fenced::Answered;
    }

    bool readRequestedScan(ScanRead& read);
    bool readUnaskedScan(std::vector<long32>& values, long32* timestamp);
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

  bool ScipChannel::resynchronise()
  {
    return bringInStep(nullptr);
  }

  // A fence answered 0E found the sensor in its time-adjust mode (a TM0 whose reply went missing
  // or was cut), where it refuses everything but TM1 and TM2: TM2 goes first, as in the connect,
  // unless the command to follow is the clock read's own TM1 or TM2, which want the mode. In step
  // afterwards, or false with the reason in fence_failure.
  bool ScipChannel::bringInStep(const char* next)
  {
    pImpl& p = *pimpl;
    if (p.in_flight.inStep()) {
      return true;
    }
    if (!p.con) {
      p.fence_failure = "no connection";
      return false;
    }
    int status;
    if (p.fence(status) != pImpl::Fenced::Answered) {
      return false;
    }
    const bool clock_read = next && (std::strcmp(next, "TM1\n") == 0 || std::strcmp(next, "TM2\n") == 0);
    if (p.time_adjust && !clock_read) {
      leaveTimeAdjustMode();
    }
    return p.in_flight.inStep();
  }

  void ScipChannel::leaveTimeAdjustMode()
  {
    int status;
    if (!exchangeCommand(status, "TM2\n", AcceptOk, nullptr) && !pimpl->in_flight.inStep()) {
      pimpl->fence_failure = "time-adjust mode not left";
    }
  }

  bool ScipChannel::inStep() const
  {
    return pimpl->in_flight.inStep();
  }

  bool ScipChannel::exchangeCommand(int& status, const char* command, const signed char* accepted,
                                    std::vector<std::string>* lines)
  {
    status = -1;
    pImpl& p = *pimpl;
    if (!p.con) {
      p.error_message = "no connection.";
      return false;
    }

    const size_t length = std::strlen(command);
    const std::string name(command, length > 0 ? length - 1 : 0);
    // Out of step, the command's reply could not be told from a late one of its kind; a QT
    // with no other QT in flight is the fence itself.
    if (!p.in_flight.inStep() && !p.in_flight.qtInFlight() && std::strcmp(command, "QT\n") == 0) {
      return fenceExchange(status, accepted);
    }
    if (!bringInStep(command)) {
      p.error_message = name + " not sent: " + p.fence_failure + ".";
      return false;
    }

    if (std::strcmp(command, "QT\n") != 0) {
      p.qt_sent = false;
    }
    const int sent_bytes = p.con->send(command, length);
    if (sent_bytes < 0 || static_cast<size_t>(sent_bytes) < length) {
      status = -3;
      p.requestCutShort(command, sent_bytes);
      return false;
    }

    // The echo is the command up to its line end. Scans requested before the command are
    // answered before it and kept for their reads.
    const char* line_end = std::strchr(command, '\n');
    const size_t echo_length = line_end ? static_cast<size_t>(line_end - command) : length;
    const RequestsInFlight::Id id =
        p.in_flight.requestSent(std::string(command, echo_length), RequestsInFlight::Kind::Command);
    char buffer[LineBufferSize];
    int n = 0;
    int budget = MaxReplyLines;
    const pImpl::Await got = p.awaitEcho(id, false, buffer, n, budget);
    if (got == pImpl::Await::TimedOut) {
      p.error_message = "response timeout: " + name;
      return false;
    }
    if (got == pImpl::Await::Foreign) {
      p.error_message = "mismatch response: " + std::string(buffer, n);
      status = -2;
      return false;
    }

    const pImpl::Rest rest = p.readCommandRest(status, lines, pImpl::Reader::Exchange, budget);
    if (rest != pImpl::Rest::Whole) {
      p.in_flight.replyUnfinished();
    }
    if (rest == pImpl::Rest::NoStatus) {
      p.error_message = "response timeout.";
      return false;
    }
    if (rest == pImpl::Rest::WrongCheck) {
      return false;
    }
    const bool ok = isAccepted(status, accepted);
    if (p.time_adjust && std::strcmp(command, "TM2\n") == 0) {
      // Left, or the next fence finds the mode again.
      p.time_adjust = false;
      if (ok) {
        p.laser_state = LaserOff;
      }
    }
    return ok;
  }

  // A QT exchange that is the fence, with the results of an exchange.
  bool ScipChannel::fenceExchange(int& status, const signed char* accepted)
  {
    pImpl& p = *pimpl;
    switch (p.fence(status)) {
    case pImpl::Fenced::NotSent:
      status = -3;
      return false;
    case pImpl::Fenced::NoEcho:
      p.error_message = "response timeout: QT";
      return false;
    case pImpl::Fenced::NoStatus:
      p.error_message = "response timeout.";
      return false;
    case pImpl::Fenced::NoEnd:
      break;
    case pImpl::Fenced::Answered:
      if (p.time_adjust) {
        leaveTimeAdjustMode();
      }
      break;
    }
    return isAccepted(status, accepted);
  }

  void ScipChannel::laserOff()
  {
    pImpl& p = *pimpl;
    if (p.laser_state == LaserOff || p.qt_sent) {
      return;
    }
    // Out of step the QT exchange below is the fence, which reads past the capture's scans.
    if (p.continuous_pending && p.in_flight.inStep()) {
      // The QT reply arrives among the scan replies; readScanReply takes it. Until then it is in
      // flight, so that no fence shares its echo.
      if (p.con) {
        const int sent_bytes = p.con->send("QT\n", 3);
        if (sent_bytes == 3) {
          p.capture_qt = p.in_flight.requestSent("QT", RequestsInFlight::Kind::Command);
        } else {
          p.requestCutShort("QT\n", sent_bytes);
        }
        p.qt_sent = true;
      }
      return;
    }
    int status;
    if (exchangeCommand(status, "QT\n", AcceptOk, nullptr)) {
      p.laser_state = LaserOff;
      p.qt_sent = true;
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
    pimpl->in_flight.setFenceStep(parameters.amin);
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
    pimpl->forget();
    pimpl->in_flight.opening(true);
    bool left_over = false;
    const bool ok = findAndSwitchRate(device, baudrate, left_over);
    pimpl->in_flight.opening(false);
    if (left_over) {
      // The QT's own reply may still come; it is read past then.
      pimpl->in_flight.requestSent("QT", RequestsInFlight::Kind::Command);
    }
    return ok;
  }

  bool ScipChannel::findAndSwitchRate(const char* device, long32 baudrate, bool& left_over)
  {
    Connection* con = pimpl->con;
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
        left_over = true;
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
    pImpl& p = *pimpl;
    if (p.con && isSingleScan(data, size) && !readyForScan()) {
      return -1;
    }
    // Out of step, a scan's reply could not be told from a late one.
    if (p.con && isContinuous(data, size) && !resynchronise()) {
      return -1;
    }
    return p.sendRequest(data, size);
  }

  // A single-scan request goes out only while fewer than the most scans wait for their reads,
  // and to a stream in step. Otherwise its read is made to fail.
  bool ScipChannel::readyForScan()
  {
    pImpl& p = *pimpl;
    if (!p.roomForScan()) {
      return false;
    }
    if (!resynchronise()) {
      p.scanNotSent(CaptureFail);
      return false;
    }
    return true;
  }

  int ScipChannel::requestScan(const char* request, size_t size)
  {
    // BM and the request go to a sensor whose earlier replies have all been read past. A refused
    // BM does not stop the request: the scan reply tells. A BM left unanswered does: the sensor
    // is behind, and the next request catches up with it. A text that is no single-scan request
    // line (a step beyond four digits) would make the sensor read another range.
    pImpl& p = *pimpl;
    if (size != 13 || !isSingleScan(request, size)) {
      if (p.roomForScan()) {
        p.scanNotSent(CaptureFail);
      }
      return -1;
    }
    if (!readyForScan()) {
      return -1;
    }
    laserOn();
    if (!p.in_flight.inStep()) {
      p.scanNotSent(CaptureFail);
      return -1;
    }
    return p.sendRequest(request, size);
  }

  bool ScipChannel::readScanReply(std::vector<long32>& values, long32* timestamp)
  {
    values.clear();
    pImpl& p = *pimpl;
    if (!p.con) {
      p.error_message = "no connection.";
      return false;
    }
    if (!p.reads.empty() && !p.reads.front().not_sent.empty()) {
      p.error_message = p.reads.front().not_sent;
      if (--p.reads.front().repeats == 0) {
        p.reads.pop_front();
      }
      return false;
    }
    bool ok = false;
    if (!p.reads.empty()) {
      pImpl::ScanRead read = std::move(p.reads.front());
      p.reads.pop_front();
      ok = p.readRequestedScan(read);
      if (read.taken) {
        values = std::move(read.values);
        if (timestamp && read.stamped) {
          *timestamp = read.timestamp;
        }
      }
    } else {
      ok = p.readUnaskedScan(values, timestamp);
    }
    if (!ok) {
      p.error_message = CaptureFail;
    }
    return ok;
  }

  // The reply to the oldest single-scan request not read yet: taken already by an earlier read or
  // exchange, read now, or gone missing.
  bool ScipChannel::pImpl::readRequestedScan(ScanRead& read)
  {
    if (!read.taken && in_flight.inFlight(read.id)) {
      char buffer[LineBufferSize];
      int n = 0;
      int budget = MaxReplyLines;
      // After a reply left before its end, its rest may come first.
      if (awaitEcho(read.id, in_flight.unfinished(), buffer, n, budget) == Await::Echo) {
        takeScan(read, buffer, n, budget);
      }
    }
    return read.taken && read.ok;
  }

  // A reply that no request awaits: a continuous capture's scan, or whatever the sensor sends
  // unasked. Having no echo to match, it is read as the protocol has it: a broken line ends the
  // reply being read, and the reader then looks for a new echo among the lines already received,
  // without waiting. Out of step that could be any earlier request's reply.
  bool ScipChannel::pImpl::readUnaskedScan(std::vector<long32>& values, long32* timestamp)
  {
    if (!in_flight.inStep() && !continuous_pending) {
      return false;
    }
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
        if (in_flight.inFlight(capture_qt)) {
          in_flight.echoRead(buffer, static_cast<size_t>(n), capture_qt);
        }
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
