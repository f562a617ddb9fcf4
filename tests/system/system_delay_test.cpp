/*
 * Checks ticks and delay in the modes held by MonitorModeManager: real milliseconds by default,
 * real values also logged in Recording, logged values replayed in Playback, and the scheduler's
 * tick counter in Simulation. Tests that need a mode set it before their first call to ticks or
 * delay. The simulation tests move the counter by hand through DrivenClock while a second thread
 * sleeps in delay, and atomic flags report when it wakes.
 */
#include "system/system_delay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "DrivenClock.h"
#include "TempDir.h"
#include "monitor/MonitorModeManager.h"
#include "simulator/SimulationClock.h"
#include "simulator/SimulationScheduler.h"
#include "system/realTicks.h"

using namespace tolm;

namespace
{
  std::string readFile(const std::string& name)
  {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  void writeFile(const std::string& name, const std::string& bytes)
  {
    std::ofstream out(name, std::ios::binary);
    out << bytes;
  }

  // Waits (bounded) until flag is set; the worker-less scheduler needs the test to drive it.
  bool waitFor(const std::atomic<bool>& flag, int msec = 5000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
    while (!flag && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reads the flag once more, so one set just as the time ran out still counts.
    return flag;
  }
}

TEST(FpsToMsec, TruncatesAndClamps)
{
  // The result is 1000 / fps in whole milliseconds: 60 gives 16. Above 1000 the quotient would be
  // 0 and is raised to 1; 0 fps gives the largest unsigned value instead of a division by zero.
  const struct { unsigned fps; unsigned msec; } cases[] = {
    {60, 16}, {62, 16}, {16, 62}, {1, 1000}, {30, 33}, {999, 1}, {1000, 1}, {3000, 1},
    {4294967295u, 1}, {0, 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fpsToMsec(c.fps), c.msec) << "fps " << c.fps;
  }
}

TEST(RealDelay, SleepsRealMillisecondsAndNothingForZeroOrLess)
{
  const int before = realTicks();
  realDelay(0);
  // A negative time must not be taken as unsigned: -50 would become a sleep of about 49 days.
  realDelay(-50);
  EXPECT_LE(realTicks() - before, 5);

  const int start = realTicks();
  realDelay(30);
  EXPECT_GE(realTicks() - start, 30);
}

TEST(Ticks, NoneModeUsesRealMillisecondsAndWritesNoLog)
{
  tolm_test::TempDir dir;
  const int before = realTicks();
  const int t = ticks();
  EXPECT_GE(t, before);
  delay(20);
  EXPECT_GE(ticks() - t, 20);
  EXPECT_FALSE(std::ifstream("mTicks_0.log").good());
}

TEST(Ticks, RecordingLogsEveryValue)
{
  tolm_test::TempDir dir;
  MonitorModeManager::object()->setMode(Recording);
  const int a = ticks();
  delay(5);
  const int b = ticks();
  EXPECT_GE(b - a, 5);

  // One int record per call: header "<realTicks when written>,<digits>", then the value.
  const std::string log = readFile("mTicks_0.log");
  std::smatch m;
  // The pattern has to match the whole file, so it also proves that delay adds no record of its
  // own between the two calls to ticks.
  const std::regex record("(\\d+),(\\d+)\n(\\d+)\n(\\d+),(\\d+)\n(\\d+)\n");
  ASSERT_TRUE(std::regex_match(log, m, record)) << log;
  EXPECT_EQ(m[3], std::to_string(a));
  EXPECT_EQ(m[2], std::to_string(std::to_string(a).size()));
  EXPECT_EQ(m[6], std::to_string(b));
  EXPECT_EQ(m[5], std::to_string(std::to_string(b).size()));
  // A record is written after its value is taken and before ticks returns, so the first header's
  // time lies between a and b.
  EXPECT_GE(std::stoi(m[1]), a);
  EXPECT_LE(std::stoi(m[1]), b);
  EXPECT_GE(std::stoi(m[4]), b);
  EXPECT_LE(std::stoi(m[4]), realTicks());
}

TEST(Ticks, PlaybackReplaysTheLogAndDelayReturnsAtOnce)
{
  tolm_test::TempDir dir;
  // The second header field counts characters, sign included: -7 has 2. The times in the headers
  // are all 0 here, yet the values come back in order.
  writeFile("mTicks_0.log", "0,3\n812\n0,4\n1812\n0,2\n-7\n");
  MonitorModeManager::object()->setMode(Playback);

  EXPECT_EQ(ticks(), 812);
  const int before = realTicks();
  delay(1000);
  // The limit is half of the delay asked for, so a real wait of 1000 ms cannot pass.
  EXPECT_LT(realTicks() - before, 500);
  EXPECT_EQ(ticks(), 1812);
  EXPECT_EQ(ticks(), -7);

  // Exhausted: 0 from then on, with one message for the file.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ticks(), 0);
  EXPECT_EQ(ticks(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: mTicks_0.log\n");
}

TEST(Ticks, PlaybackWithoutLogGivesZero)
{
  tolm_test::TempDir dir;
  MonitorModeManager::object()->setMode(Playback);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ticks(), 0);
  EXPECT_EQ(ticks(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // The failed opening is reported first, then the mismatch, once for two calls. The reason after
  // the colon is not compared, as its wording depends on the system.
  EXPECT_EQ(err.find("open log file: mTicks_0.log: "), 0u) << err;
  EXPECT_NE(err.find("\nmismatch log: mTicks_0.log\n"), std::string::npos) << err;
}

TEST(Ticks, IsTheSimulationClocksSourceUntilTheWorkerStarts)
{
  // In Simulation ticks is the tick counter, which stands at 0 without a worker: a clock on
  // the default source therefore stands still while real time passes.
  MonitorModeManager::object()->setMode(Simulation);
  SimulationClock clock;
  clock.play();
  realDelay(30);
  EXPECT_EQ(clock.elapsed(), 0);
}

TEST(Ticks, SimulationFollowsTheTickCounter)
{
  MonitorModeManager::object()->setMode(Simulation);
  tolm_test::DrivenClock time;
  EXPECT_EQ(ticks(), 0);
  ASSERT_TRUE(time.advanceTo(1234));
  EXPECT_EQ(ticks(), 1234);
}

TEST(Delay, SimulationWaitsForSimulatedMilliseconds)
{
  MonitorModeManager::object()->setMode(Simulation);
  tolm_test::DrivenClock time;
  ASSERT_TRUE(time.advanceTo(100));

  std::atomic<bool> done{false};
  // Starts at -1, a value the counter does not take here, so a sleeper that never stored its wake
  // time is told apart from one woken at 0.
  std::atomic<int> woken_at{-1};
  std::thread sleeper([&] {
    delay(250);
    woken_at = time.now();
    done = true;
  });
  // Give the sleeper time to register before the counter moves (registration is relative).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The sleeper registered at 100 for 250 ms, so it is due at 350. One tick earlier it must still
  // sleep, and the pause below gives a premature wake time to show.
  ASSERT_TRUE(time.advanceTo(349));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  ASSERT_TRUE(time.advanceTo(350));
  EXPECT_TRUE(waitFor(done));
  sleeper.join();
  EXPECT_EQ(woken_at, 350);
}

TEST(Delay, SimulationZeroIsWokenAtTheNextTick)
{
  MonitorModeManager::object()->setMode(Simulation);
  tolm_test::DrivenClock time;
  ASSERT_TRUE(time.advanceTo(10));

  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    delay(0);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  // Even a delay of 0 needs the counter to move: registered at 10, it returns at 11.
  ASSERT_TRUE(time.advanceTo(11));
  EXPECT_TRUE(waitFor(done));
  sleeper.join();
}

TEST(Delay, SimulationStopWakesSleepersAndLaterCallsReturnAtOnce)
{
  MonitorModeManager::object()->setMode(Simulation);
  tolm_test::DrivenClock time;

  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    // Far beyond any tick reached here, as the counter is not advanced in this test; stop is what
    // ends the wait.
    delay(1000000);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  time.scheduler().stop();
  EXPECT_TRUE(waitFor(done));
  sleeper.join();

  testing::internal::CaptureStderr();
  // After the stop a delay no longer waits, whatever its length, and each call writes its own
  // message.
  delay(1000000);
  delay(5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "delay: thread stopped.\ndelay: thread stopped.\n");
}

TEST(Delay, SimulationNeverWaitsWhileHoldingTheSimulationLock)
{
  // The worker runs event scripts under the lock; a delay there cannot be served.
  MonitorModeManager::object()->setMode(Simulation);
  tolm_test::DrivenClock time;
  std::atomic<bool> done{false};
  // Lock, delay and unlock run on one thread, since the lock has to be released by its holder. The
  // main thread stays free to notice a hang.
  std::thread holder([&] {
    time.scheduler().lock();
    delay(100);
    time.scheduler().unlock();
    done = true;
  });
  if (!waitFor(done)) {
    ADD_FAILURE() << "delay waited with the simulation lock held";
    std::_Exit(1);  // the held lock would hang the exit too
  }
  holder.join();
  // The counter never moved, so the delay of 100 came back without any simulated time passing.
  EXPECT_EQ(time.now(), 0);
}
