#include "connection/TcpListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <QDeadlineTimer>
#include <QThread>

#include "LoopbackPair.h"  // QtWarnings, msecSince
#include "connection/TcpipSocket.h"
#include "system/ThreadJoin.h"

using tolm_test::Clock;
using tolm_test::msecSince;

namespace
{
  void sleepMsec(int msec)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(msec));
  }

  // Runs body on a QThread, which (unlike a plain thread) has an event dispatcher: the kind
  // of thread the scheduler's worker and the program thread are.
  template <class Body>
  bool runOnQThread(Body body)
  {
    std::unique_ptr<QThread> thread(QThread::create(body));
    thread->start();
    return thread->wait(QDeadlineTimer(20000));
  }

  class TcpListenerTest : public ::testing::Test
  {
  protected:
    void TearDown() override
    {
      for (const std::string& m : tolm_test::QtWarnings::taken()) {
        ADD_FAILURE() << "Qt warned: " << m;
      }
    }
    tolm_test::QtWarnings warnings;
  };
}

TEST_F(TcpListenerTest, IdleListenerHasItsTextsAndAcceptsNothing)
{
  tolm::TcpListener listener;
  EXPECT_STREQ(listener.what(), "no error.");
  EXPECT_STREQ(listener.info(), "unknown");
  EXPECT_EQ(listener.port(), 0);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(listener.accept(200), nullptr);
  EXPECT_LT(msecSince(start), 50);
  listener.close();
}

TEST_F(TcpListenerTest, PortTakenOrListeningTwiceFails)
{
  tolm::TcpListener first;
  ASSERT_TRUE(first.listen(0));
  const unsigned short port = first.port();

  tolm::TcpListener second;
  EXPECT_FALSE(second.listen(port));
  EXPECT_STREQ(second.what(), "no error.");
  EXPECT_EQ(second.port(), 0);

  EXPECT_FALSE(first.listen(0));
  EXPECT_EQ(first.port(), port);

  // Once the first lets the port go, it can be taken again.
  first.close();
  EXPECT_EQ(first.port(), 0);
  EXPECT_TRUE(second.listen(port));
  EXPECT_STREQ(first.what(), "no error.");
}

TEST_F(TcpListenerTest, AcceptWithTimeOutZeroPolls)
{
  tolm::TcpListener listener;
  ASSERT_TRUE(listener.listen(0));

  Clock::time_point start = Clock::now();
  EXPECT_EQ(listener.accept(0), nullptr);
  EXPECT_LT(msecSince(start), 20);

  // Clients that connected before the call come at once, in the order they came.
  tolm::TcpipSocket first;
  tolm::TcpipSocket second;
  ASSERT_TRUE(first.connect("127.0.0.1", listener.port()));
  ASSERT_TRUE(second.connect("127.0.0.1", listener.port()));
  first.send("1", 1);
  second.send("2", 1);
  sleepMsec(50);
  start = Clock::now();
  std::unique_ptr<tolm::TcpipSocket> a(listener.accept(0));
  std::unique_ptr<tolm::TcpipSocket> b(listener.accept(0));
  EXPECT_LT(msecSince(start), 20);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  char got[2] = {0, 0};
  EXPECT_EQ(a->receive(&got[0], 1, 1000), 1);
  EXPECT_EQ(b->receive(&got[1], 1, 1000), 1);
  EXPECT_EQ(std::string(got, 2), "12");
  EXPECT_EQ(listener.accept(0), nullptr);
}

TEST_F(TcpListenerTest, AcceptWaitsForALateClientWithinItsTimeOut)
{
  tolm::TcpListener listener;
  ASSERT_TRUE(listener.listen(0));
  const unsigned short port = listener.port();
  tolm::TcpipSocket client;
  std::atomic<bool> connected{false};
  std::thread late([&] {
    sleepMsec(100);
    connected = client.connect("127.0.0.1", port);
  });
  const Clock::time_point start = Clock::now();
  std::unique_ptr<tolm::TcpipSocket> accepted(listener.accept(5000));
  const long long took = msecSince(start);
  late.join();
  EXPECT_TRUE(connected);
  ASSERT_NE(accepted, nullptr);
  EXPECT_GE(took, 50);
  EXPECT_LT(took, 3000);
  EXPECT_TRUE(accepted->isConnected());

  // Nobody else comes: the wait ends at its time-out.
  const Clock::time_point again = Clock::now();
  EXPECT_EQ(listener.accept(100), nullptr);
  EXPECT_GE(msecSince(again), 90);
}

TEST_F(TcpListenerTest, ClosedOrDestroyedListenerLeavesAcceptedSocketsWorking)
{
  std::unique_ptr<tolm::TcpListener> listener(new tolm::TcpListener);
  ASSERT_TRUE(listener->listen(0));
  tolm::TcpipSocket client;
  ASSERT_TRUE(client.connect("127.0.0.1", listener->port()));
  std::unique_ptr<tolm::TcpipSocket> accepted(listener->accept(3000));
  ASSERT_NE(accepted, nullptr);
  listener->close();
  listener.reset();

  char buffer[8];
  client.send("still", 5);
  EXPECT_EQ(accepted->receive(buffer, 5, 2000), 5);
  EXPECT_EQ(std::string(buffer, 5), "still");
  accepted->send("here", 4);
  EXPECT_EQ(client.receive(buffer, 4, 2000), 4);
  EXPECT_EQ(std::string(buffer, 4), "here");

  // Deleting the socket closes the connection.
  accepted.reset();
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), 2000), 0);
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), 100), -1);
  EXPECT_FALSE(client.isConnected());
}

TEST_F(TcpListenerTest, CloseDropsClientsNotYetAccepted)
{
  tolm::TcpListener listener;
  ASSERT_TRUE(listener.listen(0));
  tolm::TcpipSocket client;
  ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));
  // Let the listener take the connection from the system without handing it out.
  sleepMsec(20);
  listener.close();
  EXPECT_EQ(listener.accept(100), nullptr);
  char buffer[4];
  const Clock::time_point start = Clock::now();
  int n = 0;
  while ((n = client.receive(buffer, sizeof(buffer), 100)) == 0 && msecSince(start) < 3000) {
  }
  EXPECT_EQ(n, -1);
}

TEST_F(TcpListenerTest, BuiltOnOneThreadServedOnAnother)
{
  // As a simulated device: the listener is made where the settings script runs, and its
  // client is accepted, served and deleted on the scheduler's worker; the listener goes last
  // on the first thread.
  std::unique_ptr<tolm::TcpListener> listener;
  unsigned short port = 0;
  ASSERT_TRUE(runOnQThread([&] {
    listener.reset(new tolm::TcpListener);
    if (listener->listen(0)) {
      port = listener->port();
    }
  }));
  ASSERT_NE(port, 0);

  std::atomic<bool> served{false};
  std::unique_ptr<tolm::TcpipSocket> kept;
  std::thread robot([&] {
    tolm::TcpipSocket link;
    if (!link.connect("127.0.0.1", port)) {
      return;
    }
    link.send("GET", 3);
    char answer[3];
    if (link.receive(answer, 3, 5000) == 3 && std::string(answer, 3) == "ACK") {
      served = true;
    }
  });
  ASSERT_TRUE(runOnQThread([&] {
    std::unique_ptr<tolm::TcpipSocket> client;
    const Clock::time_point start = Clock::now();
    while (!client && msecSince(start) < 5000) {
      client.reset(listener->accept(0));
      QThread::msleep(1);
    }
    if (!client) {
      return;
    }
    char request[3];
    if (client->receive(request, 3, 5000) == 3 && std::string(request, 3) == "GET") {
      client->send("ACK", 3);
      char none[1];
      client->receive(none, 1, 200);
    }
    kept = std::move(client);
  }));
  robot.join();
  EXPECT_TRUE(served);
  ASSERT_NE(kept, nullptr);
  // The worker has ended; the socket it made is deleted here, then the listener.
  kept.reset();
  listener.reset();
}

TEST_F(TcpListenerTest, SocketAcceptedOnALiveThreadIsUsedAndDeletedElsewhere)
{
  // The accepting thread is still running (as the worker is while a device is deleted from
  // another thread); the socket must not be tied to it.
  tolm::TcpListener listener;
  ASSERT_TRUE(listener.listen(0));
  tolm::TcpipSocket client;
  ASSERT_TRUE(client.connect("127.0.0.1", listener.port()));

  tolm::TcpipSocket* accepted = nullptr;
  // Standard-library hand-offs, which ThreadSanitizer sees (it does not see inside Qt).
  std::promise<void> made;
  std::promise<void> finish;
  std::future<void> finished = finish.get_future();
  std::unique_ptr<QThread> worker(QThread::create([&] {
    accepted = listener.accept(3000);
    if (accepted) {
      char b[3];
      client.send("abc", 3);
      accepted->receive(b, 3, 2000);
    }
    made.set_value();
    finished.wait_for(std::chrono::seconds(10));
    // ThreadSanitizer does not see Qt's join below.
    tolm::markThreadEnd(&finish);
  }));
  worker->start();
  const bool came = made.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!came || !accepted) {
    finish.set_value();
    worker->wait(QDeadlineTimer(10000));
    tolm::markThreadJoined(&finish);
    FAIL() << "no client accepted on the worker";
  }

  char buffer[3];
  EXPECT_EQ(accepted->send("xyz", 3), 3);
  EXPECT_EQ(client.receive(buffer, 3, 2000), 3);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
  EXPECT_EQ(accepted->receive(buffer, 3, 50), 0);
  delete accepted;
  EXPECT_EQ(client.receive(buffer, 3, 2000), 0);
  EXPECT_FALSE(client.isConnected());

  finish.set_value();
  EXPECT_TRUE(worker->wait(QDeadlineTimer(10000)));
  tolm::markThreadJoined(&finish);
}
