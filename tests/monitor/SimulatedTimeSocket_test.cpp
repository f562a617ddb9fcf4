#include "monitor/SimulatedTimeSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "SimulatedTime.h"
#include "connection/TcpListener.h"
#include "connection/TcpipSocket.h"
#include "monitor/MonitorModeManager.h"
#include "monitor/MonitoredLink.h"

using Clock = std::chrono::steady_clock;

namespace
{
  long long msecSince(Clock::time_point start)
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  // One receive on its own thread, with the simulated ticks at its start and end.
  class Receive
  {
  public:
    Receive(tolm::Connection& link, tolm::SimulationScheduler& scheduler, size_t count, int timeout_msec)
      : buffer(count, '\0')
    {
      startTick = scheduler.now();
      thread_ = std::thread([this, &link, &scheduler, timeout_msec] {
        result = link.receive(&buffer[0], buffer.size(), timeout_msec);
        endTick = scheduler.now();
        done = true;
      });
    }
    ~Receive()
    {
      if (thread_.joinable()) {
        thread_.join();
      }
    }
    Receive(const Receive&) = delete;
    Receive& operator=(const Receive&) = delete;

    // Real milliseconds until the receive returned, or -1 when it had not within limit_msec.
    long long finish(int limit_msec)
    {
      const Clock::time_point start = Clock::now();
      while (!done && msecSince(start) < limit_msec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!done) {
        return -1;
      }
      thread_.join();
      return msecSince(start);
    }

    std::string text() const { return buffer.substr(0, result > 0 ? static_cast<size_t>(result) : 0); }

    std::atomic<bool> done{false};
    int result = -2;
    int startTick = 0;
    int endTick = 0;

  private:
    std::string buffer;
    std::thread thread_;
  };

  // Connects the link to a peer on the loopback host, on a port the system picks.
  void connectToPeer(tolm::Connection& link, tolm::TcpListener& listener,
                     std::unique_ptr<tolm::TcpipSocket>& peer)
  {
    ASSERT_TRUE(listener.listen(0));
    ASSERT_TRUE(link.connect("127.0.0.1", listener.port())) << link.what();
    peer.reset(listener.accept(3000));
    ASSERT_NE(peer, nullptr);
  }

  // Simulated time running, and a link connected to a peer.
  class SimulatedTimeSocketTest : public ::testing::Test
  {
  protected:
    void SetUp() override { connectToPeer(link, listener, peer); }

    tolm::SimulationScheduler& scheduler() { return time.scheduler(); }

    tolm_test::SimulatedTime time;
    tolm::TcpListener listener;
    tolm::SimulatedTimeSocket link;
    std::unique_ptr<tolm::TcpipSocket> peer;
  };

  // Paused, simulated time stands still and so does the wait; after play it lasts the given
  // simulated time, here at the clock's normal speed.
  void expectPausedWaitThenExpiry(tolm::Connection& link, tolm::SimulationScheduler& scheduler)
  {
    scheduler.pause();
    Receive r(link, scheduler, 1, 100);
    EXPECT_EQ(r.finish(1000), -1) << "the time-out ran out while paused";
    scheduler.play();
    const long long after_play = r.finish(5000);
    ASSERT_GE(after_play, 0) << "no end after play";
    EXPECT_EQ(r.result, 0);
    EXPECT_GE(r.endTick - r.startTick, 100);
    EXPECT_LT(r.endTick - r.startTick, 1000);
    EXPECT_GE(after_play, 90);
  }
}

TEST_F(SimulatedTimeSocketTest, PausedTheTimeOutDoesNotExpireAndAfterPlayItTakesTheSimulatedTime)
{
  expectPausedWaitThenExpiry(link, scheduler());
}

// The robot program's drivers get this link from their monitored form in Simulation.
TEST_F(SimulatedTimeSocketTest, TheMonitoredDriversLinkInSimulationWaitsInSimulatedTime)
{
  tolm::MonitorModeManager::object()->setMode(tolm::Simulation);
  tolm::MonitoredLink monitored("mTuvakDrive");
  tolm::TcpListener device;
  std::unique_ptr<tolm::TcpipSocket> device_side;
  connectToPeer(*monitored.connection(), device, device_side);
  expectPausedWaitThenExpiry(*monitored.connection(), scheduler());
}

TEST_F(SimulatedTimeSocketTest, TheTimeOutFollowsTheClocksSpeed)
{
  struct Case
  {
    const char* what;
    int slower;  // presses of "slower", negative for "faster"
    int timeout;
    long long minRealMsec;
    long long maxRealMsec;
  };
  // Four times slower: 50 simulated ms take 200 real ms; eight times faster: 400 take 50.
  const Case cases[] = {
    {"quarter speed", 2, 50, 180, 5000},
    {"eight times the speed", -3, 400, 0, 350},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.slower; ++i) {
      scheduler().moreSlower();
    }
    for (int i = 0; i < -c.slower; ++i) {
      scheduler().moreFaster();
    }
    const Clock::time_point start = Clock::now();
    Receive r(link, scheduler(), 1, c.timeout);
    ASSERT_GE(r.finish(10000), 0);
    const long long real = msecSince(start);
    EXPECT_EQ(r.result, 0);
    EXPECT_GE(r.endTick - r.startTick, c.timeout);
    EXPECT_GE(real, c.minRealMsec);
    EXPECT_LT(real, c.maxRealMsec);
    scheduler().play();  // back to normal speed
  }
}

// As the socket's own: the time-out counts from the last byte that came, and the bytes read
// before it ran out are returned.
TEST_F(SimulatedTimeSocketTest, TheTimeOutCountsFromTheLastArrival)
{
  Receive r(link, scheduler(), 3, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const int sent_at = scheduler().now();
  ASSERT_EQ(peer->send("a", 1), 1);
  ASSERT_GE(r.finish(5000), 0);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.text(), "a");
  EXPECT_GE(r.endTick - sent_at, 100);
}

TEST_F(SimulatedTimeSocketTest, WhilePausedDataStillEndsTheWait)
{
  scheduler().pause();
  Receive r(link, scheduler(), 2, 100);
  ASSERT_EQ(peer->send("ok", 2), 2);
  ASSERT_GE(r.finish(1000), 0);
  EXPECT_EQ(r.text(), "ok");
  EXPECT_EQ(r.endTick, r.startTick);
}

// Once the scheduler stops, simulated time never moves again: the wait ends at once with what
// came, and later receives do not wait at all.
TEST_F(SimulatedTimeSocketTest, TheSchedulersStopEndsTheWait)
{
  scheduler().pause();
  Receive waiting(link, scheduler(), 1, 100000);
  EXPECT_EQ(waiting.finish(200), -1);
  scheduler().stop();
  const long long ended = waiting.finish(1000);
  EXPECT_GE(ended, 0);
  EXPECT_LT(ended, 200);
  EXPECT_EQ(waiting.result, 0);

  ASSERT_EQ(peer->send("xy", 2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Receive late(link, scheduler(), 5, 100000);
  EXPECT_GE(late.finish(200), 0);
  EXPECT_EQ(late.text(), "xy");
}

// Neither a time-out of 0 nor a closed link waits, even paused.
TEST_F(SimulatedTimeSocketTest, ALookAndAClosedLinkReturnAtOnce)
{
  scheduler().pause();
  char buffer[4];
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(link.receive(buffer, sizeof buffer, 0), 0);
  EXPECT_LT(msecSince(start), 50);

  ASSERT_EQ(peer->send("ab", 2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(link.receive(buffer, sizeof buffer, 0), 2);

  // The peer's last bytes are reported first, then the closed link.
  ASSERT_EQ(peer->send("cd", 2), 2);
  peer.reset();
  Receive last(link, scheduler(), 4, 100);
  ASSERT_GE(last.finish(1000), 0);
  EXPECT_EQ(last.text(), "cd");
  Receive closed(link, scheduler(), 4, 100);
  ASSERT_GE(closed.finish(1000), 0);
  EXPECT_EQ(closed.result, -1);

  tolm::SimulatedTimeSocket never_connected;
  EXPECT_EQ(never_connected.receive(buffer, sizeof buffer, 100), -1);
}
