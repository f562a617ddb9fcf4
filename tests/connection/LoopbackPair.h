#ifndef TOLM_TEST_LOOPBACK_PAIR_H
#define TOLM_TEST_LOOPBACK_PAIR_H

// A connected pair of TCP sockets on the loopback host, on a port the system picks, so that
// tests running side by side never meet. Also catches Qt's warnings, which would tell of a
// socket used from the wrong thread.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QtGlobal>
#include <QString>

#include "connection/TcpListener.h"
#include "connection/TcpipSocket.h"

namespace tolm_test
{
  using Clock = std::chrono::steady_clock;

  inline long long msecSince(Clock::time_point start)
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  class QtWarnings
  {
  public:
    QtWarnings() { previous_ = qInstallMessageHandler(&QtWarnings::handle); }
    ~QtWarnings() { qInstallMessageHandler(previous_); }

    static std::vector<std::string> taken()
    {
      std::lock_guard<std::mutex> lock(mutex());
      return messages();
    }

  private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& text)
    {
      std::lock_guard<std::mutex> lock(mutex());
      messages().push_back(text.toStdString());
    }
    static std::mutex& mutex()
    {
      static std::mutex m;
      return m;
    }
    static std::vector<std::string>& messages()
    {
      static std::vector<std::string> m;
      return m;
    }
    QtMessageHandler previous_ = nullptr;
  };

  class LoopbackTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(listener.listen(0));
      port = listener.port();
      ASSERT_NE(port, 0);
      ASSERT_TRUE(client.connect("127.0.0.1", port)) << client.what();
      server.reset(listener.accept(3000));
      ASSERT_NE(server, nullptr);
    }

    void TearDown() override
    {
      for (const std::string& m : QtWarnings::taken()) {
        ADD_FAILURE() << "Qt warned: " << m;
      }
    }

    // The far end's bytes, collected until count came or the time ran out.
    static std::string receiveAll(tolm::Connection& con, size_t count, int timeout_msec)
    {
      std::string got;
      std::vector<char> buffer(65536);
      const Clock::time_point start = Clock::now();
      while (got.size() < count && msecSince(start) < timeout_msec) {
        const size_t want = std::min(buffer.size(), count - got.size());
        const int n = con.receive(buffer.data(), want, 200);
        if (n < 0) {
          break;
        }
        EXPECT_LE(static_cast<size_t>(n), want);
        got.append(buffer.data(), static_cast<size_t>(n));
      }
      return got;
    }

    QtWarnings warnings;
    tolm::TcpListener listener;
    unsigned short port = 0;
    tolm::TcpipSocket client;
    std::unique_ptr<tolm::TcpipSocket> server;
  };
}

#endif
