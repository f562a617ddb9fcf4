#include "connection/TcpipSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPair.h"
#include "ParkedByAStop.h"
#include "connection/TcpListener.h"

using tolm_test::Clock;
using tolm_test::LoopbackTest;
using tolm_test::msecSince;

namespace
{
  // Records what each receive returned, to see how clear() drains.
  class CountingSocket : public tolm::TcpipSocket
  {
  public:
    int receive(char* data, size_t count, int timeout_msec) override
    {
      const int n = tolm::TcpipSocket::receive(data, count, timeout_msec);
      results.push_back(n);
      return n;
    }
    std::vector<int> results;
  };

  // A port on which nobody listens: one the system gave out and that is free again.
  unsigned short freePort()
  {
    tolm::TcpListener probe;
    EXPECT_TRUE(probe.listen(0));
    return probe.port();
  }

  void sleepMsec(int msec)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(msec));
  }
}

TEST(TcpipSocketUnconnected, ReportsNotOpen)
{
  tolm_test::QtWarnings warnings;
  tolm::TcpipSocket socket;
  char buffer[8];
  EXPECT_FALSE(socket.isConnected());
  EXPECT_EQ(socket.receive(buffer, sizeof(buffer), 100), -1);
  EXPECT_EQ(socket.receive(buffer, 0, 100), 0);
  EXPECT_EQ(socket.send("abc", 3), -1);
  EXPECT_EQ(socket.size(), 0u);
  socket.ungetc('x');
  socket.flush();
  socket.clear();
  socket.disconnect();
  EXPECT_EQ(socket.receive(buffer, sizeof(buffer), 0), -1);
  EXPECT_NE(socket.what(), nullptr);

  EXPECT_EQ(socket.baudrate(), 0);
  EXPECT_TRUE(socket.setBaudrate(115200));
  EXPECT_EQ(socket.baudrate(), 115200);
  EXPECT_TRUE(warnings.taken().empty());
}

TEST(TcpipSocketUnconnected, ConnectWhereNobodyListensFailsInTime)
{
  tolm_test::QtWarnings warnings;
  const long nobody = freePort();
  struct Case
  {
    const char* host;
    long port;
  };
  // Port 0 is what a device path without a simulated device gets.
  const Case cases[] = {{"127.0.0.1", nobody}, {"127.0.0.1", 0}, {"localhost", nobody}, {"", nobody}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
    tolm::TcpipSocket socket;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(socket.connect(c.host, c.port));
    EXPECT_LT(msecSince(start), 3500);
    EXPECT_FALSE(socket.isConnected());
    EXPECT_GT(std::strlen(socket.what()), 0u);
    char buffer[4];
    EXPECT_EQ(socket.receive(buffer, sizeof(buffer), 0), -1);
    EXPECT_EQ(socket.send("x", 1), -1);
  }
  EXPECT_TRUE(warnings.taken().empty());
}

TEST_F(LoopbackTest, BytesTravelBothWaysAndStateIsReported)
{
  EXPECT_TRUE(client.isConnected());
  EXPECT_TRUE(server->isConnected());
  EXPECT_EQ(client.send("ping", 4), 4);
  EXPECT_EQ(receiveAll(*server, 4, 2000), "ping");
  EXPECT_EQ(server->send("pong!", 5), 5);
  EXPECT_EQ(receiveAll(client, 5, 2000), "pong!");
  EXPECT_EQ(client.send("", 0), 0);

  EXPECT_TRUE(client.setBaudrate(115200));
  EXPECT_EQ(client.baudrate(), 115200);
  EXPECT_TRUE(client.isConnected());
  EXPECT_EQ(client.send("x", 1), 1);
  EXPECT_EQ(receiveAll(*server, 1, 2000), "x");
}

TEST_F(LoopbackTest, CountZeroReturnsAtOnceEvenWithDataWaiting)
{
  server->send("abcde", 5);
  sleepMsec(50);
  char buffer[8];
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.receive(buffer, 0, 1000), 0);
  EXPECT_LT(msecSince(start), 20);
  EXPECT_EQ(receiveAll(client, 5, 2000), "abcde");
}

TEST_F(LoopbackTest, BufferedBytesAreServedWithoutWaiting)
{
  server->send("12345", 5);
  // Counted as soon as they have arrived, before any receive.
  const Clock::time_point arrival = Clock::now();
  while (client.size() < 5 && msecSince(arrival) < 2000) {
    sleepMsec(1);
  }
  EXPECT_EQ(client.size(), 5u);
  char buffer[8];
  EXPECT_EQ(client.receive(buffer, 3, 2000), 3);
  EXPECT_EQ(std::string(buffer, 3), "123");
  EXPECT_EQ(client.size(), 2u);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.receive(buffer, 5, 300), 2);
  // The rest was already here, but the call waits for the missing 3 up to its time-out.
  EXPECT_EQ(std::string(buffer, 2), "45");
  EXPECT_GE(msecSince(start), 290);

  server->send("67", 2);
  EXPECT_EQ(client.receive(buffer, 2, 2000), 2);
  EXPECT_EQ(std::string(buffer, 2), "67");
  EXPECT_EQ(client.receive(buffer, 2, 0), 0);
}

TEST_F(LoopbackTest, PauseOfThePeerEndsAReceiveWithAPartialBlock)
{
  std::thread peer([this] {
    server->send("abcd", 4);
    server->flush();
    sleepMsec(400);
    server->send("efghij", 6);
    server->flush();
  });
  char buffer[10];
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), 100), 4);
  EXPECT_LT(msecSince(start), 350);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(client.receive(buffer, 6, 2000), 6);
  EXPECT_EQ(std::string(buffer, 6), "efghij");
  peer.join();
}

TEST_F(LoopbackTest, TimeOutCountsFromTheLastArrival)
{
  // Ten bytes, one every 60 ms: longer in all than the time-out, never a gap as long.
  std::thread peer([this] {
    for (char c = '0'; c <= '9'; ++c) {
      server->send(&c, 1);
      server->flush();
      sleepMsec(60);
    }
  });
  char buffer[10];
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), 300), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  peer.join();

  // A time-out of 0 with nothing there returns at once.
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), 0), 0);
  EXPECT_LT(msecSince(start), 20);
}

TEST_F(LoopbackTest, ClearDrainsInBlocksOf256)
{
  struct Case
  {
    size_t pending;
    std::vector<int> reads;
  };
  const Case cases[] = {
    {600, {256, 256, 88}},
    {512, {256, 256, 0}},
    {0, {0}},
  };
  CountingSocket counting;
  ASSERT_TRUE(counting.connect("127.0.0.1", port));
  std::unique_ptr<tolm::TcpipSocket> far(listener.accept(3000));
  ASSERT_NE(far, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    const std::string bytes(c.pending, 'p');
    EXPECT_EQ(far->send(bytes.data(), bytes.size()), static_cast<int>(c.pending));
    far->flush();
    sleepMsec(100);
    counting.results.clear();
    counting.clear();
    EXPECT_EQ(counting.results, c.reads);
  }
  // The stream goes on after a clear.
  far->send("ok", 2);
  EXPECT_EQ(receiveAll(counting, 2, 2000), "ok");
}

TEST_F(LoopbackTest, UngetcIsReadFirst)
{
  server->send("bc", 2);
  char buffer[3];
  EXPECT_EQ(client.receive(buffer, 1, 2000), 1);
  EXPECT_EQ(buffer[0], 'b');
  client.ungetc('b');
  client.ungetc('a');
  EXPECT_EQ(client.receive(buffer, 3, 2000), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST_F(LoopbackTest, WhatTextStaysValidUntilTheNextCall)
{
  const char* text = client.what();
  const std::string copy = text;
  char buffer[16];
  for (int i = 0; i < 5; ++i) {
    client.send("abc", 3);
    server->receive(buffer, 3, 1000);
    client.receive(buffer, sizeof(buffer), 0);
  }
  EXPECT_EQ(std::string(text), copy);
}

TEST_F(LoopbackTest, PeerThatClosesMidBlock)
{
  std::thread peer([this] {
    server->send("abc", 3);
    server->flush();
    sleepMsec(50);
    server.reset();
  });
  char buffer[10];
  const Clock::time_point start = Clock::now();
  int n = client.receive(buffer, sizeof(buffer), 5000);
  peer.join();
  // The bytes that came are kept; the close ends the wait long before the time-out.
  ASSERT_EQ(n, 3) << "the partial block was lost";
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_LT(msecSince(start), 2000);
  n = client.receive(buffer, sizeof(buffer), 1000);
  EXPECT_EQ(n, -1);
  EXPECT_FALSE(client.isConnected());
  EXPECT_EQ(client.send("x", 1), -1);
}

TEST_F(LoopbackTest, DisconnectEndsTheLinkForBothSides)
{
  client.send("bye", 3);
  client.disconnect();
  EXPECT_FALSE(client.isConnected());
  char buffer[8];
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), 100), -1);
  // What was sent before the disconnect still arrives, then the far end sees the close.
  EXPECT_EQ(receiveAll(*server, 3, 2000), "bye");
  EXPECT_EQ(server->receive(buffer, sizeof(buffer), 2000), 0);
  EXPECT_EQ(server->receive(buffer, sizeof(buffer), 100), -1);
  EXPECT_FALSE(server->isConnected());

  // The same object connects again (the port is taken as a 16-bit number).
  ASSERT_TRUE(client.connect("localhost", static_cast<long>(port) + 65536)) << client.what();
  std::unique_ptr<tolm::TcpipSocket> again(listener.accept(3000));
  ASSERT_NE(again, nullptr);
  again->send("hi", 2);
  EXPECT_EQ(receiveAll(client, 2, 2000), "hi");
}

TEST_F(LoopbackTest, FloodArrivesWholeAndInOrder)
{
  const size_t total = 4 * 1024 * 1024;
  std::string flood(total, '\0');
  for (size_t i = 0; i < total; ++i) {
    flood[i] = static_cast<char>((i * 13 + i / 4099) & 0xff);
  }
  // The sender writes far more than the network holds; it must neither block nor lose bytes.
  std::string got_by_server;
  std::atomic<bool> done{false};
  std::thread far([&] {
    got_by_server = receiveAll(*server, total, 20000);
    done = true;
  });
  for (size_t sent = 0; sent < total; sent += 100000) {
    const size_t n = std::min<size_t>(100000, total - sent);
    ASSERT_EQ(client.send(flood.data() + sent, n), static_cast<int>(n));
  }
  // Nobody calls flush: the sender's own waiting receives carry the rest out.
  char buffer[16];
  const Clock::time_point start = Clock::now();
  while (!done && msecSince(start) < 20000) {
    EXPECT_EQ(client.receive(buffer, sizeof(buffer), 20), 0);
  }
  far.join();
  EXPECT_EQ(got_by_server.size(), total);
  EXPECT_TRUE(got_by_server == flood);
}

TEST_F(LoopbackTest, SocketUsedFromAnotherThread)
{
  // Built here, connected, used and destroyed on another thread, as the program thread and
  // the scheduler's worker do.
  std::unique_ptr<tolm::TcpipSocket> socket(new tolm::TcpipSocket);
  std::atomic<bool> ok{false};
  std::thread user([&] {
    if (!socket->connect("127.0.0.1", port)) {
      return;
    }
    std::unique_ptr<tolm::TcpipSocket> far(listener.accept(3000));
    if (!far) {
      return;
    }
    socket->send("req", 3);
    char buffer[3];
    if (far->receive(buffer, 3, 2000) != 3) {
      return;
    }
    far->send("ans", 3);
    ok = socket->receive(buffer, 3, 2000) == 3 && std::string(buffer, 3) == "ans";
  });
  user.join();
  EXPECT_TRUE(ok);
  // Then back on this thread.
  char buffer[4];
  EXPECT_EQ(socket->receive(buffer, sizeof(buffer), 0), 0);
  std::thread ender([&] { socket.reset(); });
  ender.join();
}

// The window's close stops a robot program that waits for its device: parked in the wait, it
// runs nothing of its own afterwards, and the sockets stay usable by their owners' teardown.
TEST_F(LoopbackTest, StopInAReceiveOrAnAcceptParksTheThreadThere)
{
  tolm_test::ProgramTrace receiving;
  receiving.call = [this]() {
    char byte = 0;
    (void)client.receive(&byte, 1, 1000);
  };
  tolm_test::expectParkedInTheCall(receiving);

  tolm_test::ProgramTrace accepting;
  accepting.call = [this]() { std::unique_ptr<tolm::TcpipSocket>(listener.accept(1000)); };
  tolm_test::expectParkedInTheCall(accepting);
}
