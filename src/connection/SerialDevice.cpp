#include "connection/SerialDevice.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
// The kernel's own termios (termios2) carries any bit rate; glibc's <termios.h> cannot be
// included beside it.
#include <asm/termbits.h>
#include "system/StopPoint.h"

namespace tolm
{
  namespace
  {
    const size_t ReadAheadStep = 2048;
    // size() stops topping up here, as a driver input queue would; the rest waits in the port.
    const size_t ReadAheadLimit = 32768;
    // A write that makes no progress for this long gives up instead of hanging the caller.
    const int WriteStallMsec = 1000;
    const char* const SetBaudrateFailure = "fail SerialDevice::setBaudrate()";

    struct StandardRate
    {
      long32 rate;
      tcflag_t code;
    };

    const StandardRate StandardRates[] = {
      {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
      {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400},
      {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
      {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
      {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
      {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
      {4000000, B4000000},
    };

    bool getTermios(int fd, termios2& t)
    {
      return ::ioctl(fd, TCGETS2, &t) == 0;
    }

    bool setTermios(int fd, const termios2& t)
    {
      return ::ioctl(fd, TCSETS2, &t) == 0;
    }

    // A serial port carries bytes unchanged: no line editing, echo, signals or
    // translations, and reads never wait inside the driver (waiting is done with poll).
    void makeRaw(int fd)
    {
      termios2 t;
      if (!getTermios(fd, t)) {
        return;
      }
      t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
      t.c_oflag &= ~OPOST;
      t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
      t.c_cflag |= CLOCAL | CREAD;
      t.c_cc[VMIN] = 0;
      t.c_cc[VTIME] = 0;
      setTermios(fd, t);
    }

    // 8 data bits, no parity, one stop bit and the rate; everything else as the port had it.
    bool applyLineSettings(int fd, long32 rate)
    {
      if (fd < 0 || rate <= 0) {
        return false;
      }
      termios2 t;
      if (!getTermios(fd, t)) {
        return false;
      }
      t.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
      t.c_cflag |= CS8;
      t.c_iflag &= ~INPCK;

      tcflag_t code = BOTHER;
      for (const StandardRate& s : StandardRates) {
        if (s.rate == rate) {
          code = s.code;
          break;
        }
      }
      // Input speed follows the output speed (no separate input rate code).
      t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
      t.c_cflag |= code;
      t.c_ispeed = static_cast<speed_t>(rate);
      t.c_ospeed = static_cast<speed_t>(rate);
      if (!setTermios(fd, t)) {
        return false;
      }
      // Some drivers take any rate and quietly use another; that is a refusal too.
      termios2 check;
      if (!getTermios(fd, check)) {
        return false;
      }
      const long long got = static_cast<long long>(check.c_ospeed);
      const long long diff = std::llabs(got - static_cast<long long>(rate));
      return diff * 100 <= static_cast<long long>(rate) * 3;
    }

    void purge(int fd)
    {
      if (fd >= 0) {
        ::ioctl(fd, TCFLSH, TCIOFLUSH);
      }
    }

    // One non-blocking read of at most count bytes; errors count as no bytes.
    size_t readNow(int fd, char* data, size_t count)
    {
      for (;;) {
        const ssize_t n = ::read(fd, data, count);
        if (n >= 0) {
          return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
          return 0;
        }
      }
    }

    // Reads until count bytes have come or timeout_msec have passed in all.
    size_t readWithin(int fd, char* data, size_t count, int timeout_msec)
    {
      using Clock = std::chrono::steady_clock;
      const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_msec);
      size_t total = readNow(fd, data, count);
      while (total < count) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          break;
        }
        pollfd p = {fd, POLLIN, 0};
        int ready = 0;
        (void)waitInSlices(static_cast<int>(left), [&p, &ready](int slice) {
          ready = ::poll(&p, 1, slice);
          return ready != 0;
        });
        if (ready < 0 && errno == EINTR) {
          continue;
        }
        if (ready <= 0) {
          break;
        }
        const size_t n = readNow(fd, data + total, count - total);
        if (n == 0) {
          // Readable but nothing to read: the other end hung up or the port failed.
          // Give up rather than spin until the deadline.
          if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            break;
          }
          continue;
        }
        total += n;
      }
      return total;
    }

    size_t writeAll(int fd, const char* data, size_t count)
    {
      size_t total = 0;
      while (total < count) {
        const ssize_t n = ::write(fd, data + total, count - total);
        if (n > 0) {
          total += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          break;
        }
        pollfd p = {fd, POLLOUT, 0};
        int ready = 0;
        (void)waitInSlices(WriteStallMsec, [&p, &ready](int slice) {
          ready = ::poll(&p, 1, slice);
          return ready != 0;
        });
        if (ready < 0 && errno == EINTR) {
          continue;
        }
        if (ready <= 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
          break;
        }
      }
      return total;
    }
  }

  struct SerialDevice::pImpl
  {
    std::string error_text = "no error";
    long32 baudrate = 0;

    struct Port
    {
      std::string error_text = "no error.";
      int fd = -1;
      // Remembered like a port's read time-out; 0 means reads return at once.
      int read_timeout = 0;
      std::string device;
      std::deque<char> buffer;
    } port;

    bool isOpen() const { return port.fd >= 0; }

    // Our port layer waits with poll, so there is nothing to hand to the driver; the value
    // is remembered so that changes are noticed as they would be on a port.
    void setReadTimeout(int timeout_msec) { port.read_timeout = timeout_msec; }

    void topUp()
    {
      if (!isOpen()) {
        return;
      }
      if (port.read_timeout != 0) {
        setReadTimeout(0);
      }
      char chunk[ReadAheadStep];
      const size_t n = readNow(port.fd, chunk, sizeof(chunk));
      port.buffer.insert(port.buffer.end(), chunk, chunk + n);
    }

    void noConnection() { error_text = "no connection."; }
  };

  SerialDevice::SerialDevice() : pimpl(new pImpl)
  {
  }

  SerialDevice::~SerialDevice()
  {
    disconnect();
  }

  const char* SerialDevice::what()
  {
    return pimpl->error_text.c_str();
  }

  bool SerialDevice::connect(const char* device, long32 baudrate)
  {
    disconnect();
    clear();

    const std::string name = device ? device : "";
    // Non-blocking open: a port whose carrier line is down must not hold us here.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    bool ok = fd >= 0;
    // Exclusive use: flock keeps out every other user of the port, TIOCEXCL keeps out
    // programs that do not lock.
    if (ok && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ok = false;
    }
    if (!ok) {
      if (fd >= 0) {
        ::close(fd);
      }
      pimpl->port.error_text = "open failed: " + name;
      pimpl->error_text = pimpl->port.error_text;
      return false;
    }
    ::ioctl(fd, TIOCEXCL);

    pimpl->port.fd = fd;
    pimpl->port.device = name;
    pimpl->setReadTimeout(pimpl->port.read_timeout);
    makeRaw(fd);
    if (!applyLineSettings(fd, baudrate)) {
      purge(fd);
      pimpl->port.error_text = SetBaudrateFailure;
    }
    return true;
  }

  void SerialDevice::disconnect()
  {
    if (!pimpl->isOpen()) {
      return;
    }
    // Exclusive mode belongs to the terminal, not to our descriptor: release it, or the
    // next open of the same port would be refused.
    ::ioctl(pimpl->port.fd, TIOCNXCL);
    ::close(pimpl->port.fd);
    pimpl->port.fd = -1;
  }

  bool SerialDevice::setBaudrate(long32 baudrate)
  {
    if (applyLineSettings(pimpl->port.fd, baudrate)) {
      pimpl->baudrate = baudrate;
      return true;
    }
    purge(pimpl->port.fd);
    pimpl->port.error_text = SetBaudrateFailure;
    pimpl->error_text = pimpl->port.error_text;
    pimpl->baudrate = 0;
    return false;
  }

  long32 SerialDevice::baudrate()
  {
    return pimpl->baudrate;
  }

  bool SerialDevice::isConnected()
  {
    return pimpl->isOpen();
  }

  int SerialDevice::send(const char* data, size_t count)
  {
    if (!pimpl->isOpen()) {
      pimpl->noConnection();
      return 0;
    }
    if (count == 0 || !data) {
      return 0;
    }
    if (count > INT_MAX) {
      count = INT_MAX;
    }
    return static_cast<int>(writeAll(pimpl->port.fd, data, count));
  }

  int SerialDevice::receive(char* data, size_t count, int timeout_msec)
  {
    if (!pimpl->isOpen()) {
      pimpl->noConnection();
      return 0;
    }
    if (count == 0 || !data) {
      return 0;
    }
    if (count > INT_MAX) {
      count = INT_MAX;
    }
    std::deque<char>& buffer = pimpl->port.buffer;
    if (buffer.size() < count) {
      pimpl->topUp();
    }
    const size_t taken = buffer.size() < count ? buffer.size() : count;
    std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken), data);
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
    if (taken == count) {
      return static_cast<int>(count);
    }

    // A negative time-out would wait for ever on a port; we do not wait at all.
    const int timeout = timeout_msec < 0 ? 0 : timeout_msec;
    if (pimpl->port.read_timeout != timeout) {
      pimpl->setReadTimeout(timeout);
    }
    const size_t more = readWithin(pimpl->port.fd, data + taken, count - taken, timeout);
    return static_cast<int>(taken + more);
  }

  size_t SerialDevice::size()
  {
    if (pimpl->port.buffer.size() < ReadAheadLimit) {
      pimpl->topUp();
    }
    return pimpl->port.buffer.size();
  }

  void SerialDevice::flush()
  {
    if (!pimpl->isOpen()) {
      pimpl->noConnection();
      return;
    }
    purge(pimpl->port.fd);
  }

  void SerialDevice::clear()
  {
    purge(pimpl->port.fd);
    pimpl->port.buffer.clear();
  }

  void SerialDevice::ungetc(char ch)
  {
    if (!pimpl->isOpen()) {
      pimpl->noConnection();
      return;
    }
    pimpl->port.buffer.push_front(ch);
  }
}
