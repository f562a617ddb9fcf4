#ifndef TOLM_TEST_EMULATOR_LINK_H
#define TOLM_TEST_EMULATOR_LINK_H

// Serves a stand-in device from a thread of its own, reachable either as a serial port (the
// slave side of a pseudo-terminal, for the real serial-port code) or as a TCP port on the
// loopback host (for the simulated-device path). The protocol object turns the bytes it is fed
// into the bytes it answers. vanish() pulls the plug: the client sees a hung-up port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace tolm_test
{
  class EmulatedProtocol
  {
  public:
    virtual ~EmulatedProtocol() {}
    // Bytes received from the client; returns the bytes to answer (possibly none).
    virtual std::string feed(const char* data, size_t size) = 0;
    // Asked after each feed: true pulls the plug once the answer has gone out.
    virtual bool vanishNow() { return false; }
  };

  class EmulatorLink
  {
  public:
    enum Kind { Pty, Tcp };

    EmulatorLink(EmulatedProtocol& protocol, Kind kind) : protocol_(protocol), kind_(kind)
    {
      if (kind == Pty) {
        openPty();
      } else {
        openListener();
      }
      thread_ = std::thread([this] { serve(); });
    }

    ~EmulatorLink()
    {
      stop_ = true;
      if (thread_.joinable()) {
        thread_.join();
      }
      closeAll();
    }

    EmulatorLink(const EmulatorLink&) = delete;
    EmulatorLink& operator=(const EmulatorLink&) = delete;

    bool ok() const { return ok_; }
    // The serial device path of a pseudo-terminal link.
    const std::string& path() const { return path_; }
    // The TCP port of a loopback link.
    int port() const { return port_; }

    // Closes the device side at once; later bytes from the client go nowhere.
    void vanish()
    {
      vanish_ = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!vanished_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }

    bool vanished() const { return vanished_; }

  private:
    void openPty()
    {
      fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) {
        return;
      }
      const char* name = ::ptsname(fd_);
      if (!name) {
        return;
      }
      path_ = name;
      // A pseudo-terminal's line settings live on its slave side but can be set from here:
      // raw, so that no echo or translation ever reaches the client.
      termios t;
      if (::tcgetattr(fd_, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
      }
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
      ok_ = true;
    }

    void openListener()
    {
      listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
      if (listener_ < 0) {
        return;
      }
      int yes = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      sockaddr_in address;
      std::memset(&address, 0, sizeof(address));
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = 0;
      if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          ::listen(listener_, 1) != 0) {
        return;
      }
      socklen_t length = sizeof(address);
      if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
      }
      port_ = ntohs(address.sin_port);
      ok_ = true;
    }

    void closeAll()
    {
      if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
      }
      if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
      }
    }

    void writeAll(const std::string& bytes)
    {
      size_t done = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (done < bytes.size() && !stop_ && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
          done += static_cast<size_t>(n);
          continue;
        }
        pollfd p = {fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }

    void serve()
    {
      while (!stop_) {
        if (vanish_) {
          closeAll();
          vanished_ = true;
          vanish_ = false;
        }
        if (vanished_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        if (fd_ < 0 && listener_ >= 0) {
          pollfd p = {listener_, POLLIN, 0};
          if (::poll(&p, 1, 10) > 0) {
            fd_ = ::accept(listener_, nullptr, nullptr);
          }
          continue;
        }
        if (fd_ < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        pollfd p = {fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 10);
        if (ready <= 0) {
          continue;
        }
        char buffer[4096];
        const ssize_t n = (p.revents & POLLIN) ? ::read(fd_, buffer, sizeof(buffer)) : 0;
        if (n <= 0) {
          // A pseudo-terminal whose slave is not open reports a hang-up: wait for the client.
          if (kind_ == Tcp && n == 0 && (p.revents & POLLIN)) {
            ::close(fd_);
            fd_ = -1;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        const std::string reply = protocol_.feed(buffer, static_cast<size_t>(n));
        if (!reply.empty()) {
          writeAll(reply);
        }
        if (protocol_.vanishNow()) {
          vanish_ = true;
        }
      }
    }

    EmulatedProtocol& protocol_;
    Kind kind_;
    int fd_ = -1;
    int listener_ = -1;
    std::string path_;
    int port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> vanish_{false};
    std::atomic<bool> vanished_{false};
    std::thread thread_;
  };
}

#endif
