#include "monitor/mConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DrivenClock.h"
#include "LogText.h"
#include "TempDir.h"
#include "connection/SerialDevice.h"
#include "monitor/MonitorModeManager.h"
#include "simulator/SimulationScheduler.h"
#include "system/realTicks.h"

using namespace tolm;
using tolm_test::maskTimes;
using tolm_test::readFile;
using tolm_test::writeFile;

namespace
{
  // A scripted connection that notes every call made on it.
  class FakeConnection : public Connection
  {
  public:
    const char* what() override { note("what"); return text.c_str(); }
    bool connect(const char*, long32) override
    {
      note("connect");
      connected = connect_result;
      return connect_result;
    }
    void disconnect() override { note("disconnect"); connected = false; }
    bool setBaudrate(long32 baudrate) override
    {
      note("setBaudrate");
      if (baudrate_result) {
        rate = baudrate;
      }
      return baudrate_result;
    }
    long32 baudrate() override { note("baudrate"); return rate; }
    bool isConnected() override { note("isConnected"); return connected; }
    int send(const char* data, size_t count) override
    {
      note("send");
      if (send_fails) {
        return -1;
      }
      sent.append(data, count);
      return static_cast<int>(count);
    }
    int receive(char* data, size_t count, int) override
    {
      note("receive");
      const size_t n = std::min(count, incoming.size());
      std::memcpy(data, incoming.data(), n);
      incoming.erase(0, n);
      return static_cast<int>(n);
    }
    size_t size() override { note("size"); return size_value; }
    void flush() override { note("flush"); }
    void clear() override { note("clear"); }
    void ungetc(char ch) override { note("ungetc"); incoming.insert(0, 1, ch); }

    size_t calls(const std::string& name) const
    {
      return static_cast<size_t>(std::count(log.begin(), log.end(), name));
    }

    std::string text = "fake error.";
    bool connected = true;
    bool connect_result = true;
    bool baudrate_result = true;
    bool send_fails = false;
    long32 rate = 9600;
    size_t size_value = 7;
    std::string sent;
    std::string incoming;
    std::vector<std::string> log;

  private:
    void note(const char* name) { log.push_back(name); }
  };

  bool dirIsEmpty()
  {
    return std::filesystem::is_empty(std::filesystem::current_path());
  }

  // Moves simulated time on by one tick at a time on its own thread, the way the worker
  // follows a clock, until the test is done (bounded).
  class TimeRunner
  {
  public:
    TimeRunner()
      : thread_([this] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!done_ && std::chrono::steady_clock::now() < end) {
            clock_.advanceTo(clock_.now() + 1);
          }
          clock_.scheduler().stop();  // whatever still waits goes on at once
        })
    {
    }
    ~TimeRunner()
    {
      done_ = true;
      thread_.join();
    }

  private:
    tolm_test::DrivenClock clock_;
    std::atomic<bool> done_{false};
    std::thread thread_;
  };
}

// ---- Modes without a log ----

class mConnectionPassThrough : public ::testing::TestWithParam<int>
{
};

TEST_P(mConnectionPassThrough, ForwardsEveryCallAndWritesNoLog)
{
  tolm_test::TempDir dir;
  MonitorModeManager::object()->setMode(GetParam());
  FakeConnection fake;
  fake.connected = false;
  {
    mConnection con(&fake);
    EXPECT_EQ(con.what(), fake.text.c_str());
    EXPECT_TRUE(con.connect("/dev/null", 115200));
    EXPECT_TRUE(con.setBaudrate(19200));
    EXPECT_EQ(con.baudrate(), 19200);
    fake.rate = 38400;
    EXPECT_EQ(con.baudrate(), 38400);
    EXPECT_EQ(con.send("abc", 3), 3);
    EXPECT_EQ(fake.sent, "abc");
    fake.incoming = "xy";
    char buffer[8] = {};
    EXPECT_EQ(con.receive(buffer, sizeof(buffer), 10), 2);
    EXPECT_EQ(std::string(buffer, 2), "xy");
    EXPECT_EQ(con.size(), 7u);
    con.flush();
    con.clear();
    con.ungetc('u');
    EXPECT_EQ(con.receive(buffer, 1, 10), 1);
    EXPECT_EQ(buffer[0], 'u');
    con.disconnect();
    EXPECT_FALSE(fake.connected);
    // The own is-connected check stops a send before the wrapped send.
    EXPECT_EQ(con.send("abc", 3), -1);
    EXPECT_EQ(con.receive(buffer, 1, 10), -1);
  }
  EXPECT_EQ(fake.calls("send"), 1u);
  EXPECT_EQ(fake.calls("receive"), 2u);
  EXPECT_EQ(fake.calls("flush"), 1u);
  EXPECT_EQ(fake.calls("clear"), 1u);
  EXPECT_TRUE(dirIsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Modes, mConnectionPassThrough,
                         ::testing::Values(int(None), int(Monitoring), int(Simulation)));

// ---- Recording ----

TEST(mConnectionRecording, WritesTheWorkedExample)
{
  tolm_test::TempDir dir;
  MonitorModeManager::object()->setMode(Recording);
  FakeConnection fake;
  fake.incoming = "Q";
  {
    mConnection con(&fake);
    EXPECT_EQ(con.send("QT\n", 3), 3);
    char byte = 0;
    EXPECT_EQ(con.receive(&byte, 1, 100), 1);
    EXPECT_EQ(byte, 'Q');
  }
  EXPECT_EQ(fake.sent, "QT\n");

  const std::string log = readFile("mConnection_0.log");
  std::vector<int> t;
  ASSERT_EQ(maskTimes(log, &t), "T,1\n1\nT,3 # S\nQT\n\nT,1\n1\nT,1 # R\nQ\n");
  // Records 2 and 4 are the 26 bytes of the device log example, at this run's times.
  const std::string expected = std::to_string(t[0]) + ",1\n1\n" +
                               std::to_string(t[1]) + ",3 # S\nQT\n\n" +
                               std::to_string(t[2]) + ",1\n1\n" +
                               std::to_string(t[3]) + ",1 # R\nQ\n";
  EXPECT_EQ(log, expected);
}

TEST(mConnectionRecording, RecordsEachCallAsSpecified)
{
  tolm_test::TempDir dir;
  MonitorModeManager::object()->setMode(Recording);
  FakeConnection fake;
  char buffer[8] = {};
  {
    mConnection con(&fake);
    fake.connect_result = false;
    EXPECT_FALSE(con.connect("/dev/ttyUSB0", 115200));  // T,1 0
    EXPECT_EQ(con.send("abc", 3), -1);                  // T,1 0 and no block
    fake.connect_result = true;
    EXPECT_TRUE(con.connect("/dev/ttyUSB0", 115200));   // T,1 1
    EXPECT_TRUE(con.setBaudrate(115200));               // T,1 1, T,6 115200
    EXPECT_EQ(con.baudrate(), 115200);                  // wrapped, not recorded
    EXPECT_EQ(con.receive(buffer, sizeof(buffer), 5), 0);  // time-out: T,1 1, T,0 # R
    fake.send_fails = true;
    EXPECT_EQ(con.send("abc", 3), -1);                  // T,1 1, T,-1 # S
    EXPECT_EQ(con.size(), 7u);                          // T,1 7
    EXPECT_STREQ(con.what(), "fake error.");            // T,11 fake error.
    con.flush();
    con.clear();
    con.ungetc('Z');
    EXPECT_EQ(con.receive(buffer, sizeof(buffer), 5), 1);  // T,1 1, T,1 # R Z
    con.disconnect();
  }
  EXPECT_EQ(fake.calls("baudrate"), 1u);
  EXPECT_EQ(maskTimes(readFile("mConnection_0.log")),
            "T,1\n0\n"
            "T,1\n0\n"
            "T,1\n1\n"
            "T,1\n1\nT,6\n115200\n"
            "T,1\n1\nT,0 # R\n\n"
            "T,1\n1\nT,-1 # S\n"
            "T,1\n7\n"
            "T,11\nfake error.\n"
            "T,1\n1\nT,1 # R\nZ\n");
}

TEST(mConnectionRecording, EachConnectionHasItsOwnLog)
{
  tolm_test::TempDir dir;
  MonitorModeManager::object()->setMode(Recording);
  FakeConnection a;
  FakeConnection b;
  mConnection first(&a);
  mConnection second(&b);
  first.isConnected();
  EXPECT_EQ(maskTimes(readFile("mConnection_0.log")), "T,1\n1\n");
  EXPECT_EQ(readFile("mConnection_1.log"), "");
  EXPECT_TRUE(std::ifstream("mConnection_1.log").good());
}

// ---- Playback ----

TEST(mConnectionPlayback, WorkedExampleRepliesAtTheLoggedTicks)
{
  tolm_test::TempDir dir;
  MonitorModeManager::object()->setMode(Playback);
  writeFile("mConnection_0.log", "812,1\n1\n812,3 # S\nQT\n\n812,1\n1\n819,1 # R\nQ\n");
  tolm_test::DrivenClock time;
  FakeConnection fake;
  fake.connected = false;
  mConnection con(&fake);

  std::atomic<int> stage{0};
  std::atomic<int> sent{0};
  std::atomic<int> sent_at{-1};
  std::atomic<int> received{0};
  std::atomic<int> received_at{-1};
  char byte = 0;
  std::thread driver([&] {
    sent = con.send("QT\n", 3);
    sent_at = time.now();
    stage = 1;
    received = con.receive(&byte, 1, 0);
    received_at = time.now();
    stage = 2;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(time.advanceTo(811));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage, 0);
  ASSERT_TRUE(time.advanceTo(812));
  for (int i = 0; i < 5000 && stage < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(time.advanceTo(818));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage, 1);
  ASSERT_TRUE(time.advanceTo(819));
  for (int i = 0; i < 5000 && stage < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (stage < 2) {
    time.scheduler().stop();
  }
  driver.join();
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(sent_at, 812);
  EXPECT_EQ(received, 1);
  EXPECT_EQ(received_at, 819);
  EXPECT_EQ(byte, 'Q');
  EXPECT_TRUE(fake.log.empty());  // the wrapped connection is never asked
}

TEST(mConnectionPlayback, ReplaysResultsAndFailsCleanlyAtTheEnd)
{
  tolm_test::TempDir dir;
  MonitorModeManager::object()->setMode(Playback);
  SimulationScheduler().stop();
  writeFile("mConnection_0.log",
            "0,1\n0\n"                   // connect: failed
            "0,1\n1\n"                   // connect: ok
            "0,14\nrecorded text.\n"     // what
            "0,1\n1\n0,6\n115200\n"      // setBaudrate
            "0,1\n0\n"                   // receive: not connected
            "0,1\n1\n0,2 # R\nok\n"      // receive
            "0,1\n1\n0,0 # R\n\n"        // receive: time-out
            "0,1\n1\n0,2 # S\nzz\n"      // send, whatever bytes the driver sends now
            "0,1\n1\n0,-1 # S\n"         // send: failed
            "0,2\n12\n");                // size
  FakeConnection fake;
  fake.connected = false;
  mConnection con(&fake);
  char buffer[8];
  std::memset(buffer, '~', sizeof(buffer));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(con.connect("/dev/ttyUSB0", 115200));
  EXPECT_TRUE(con.connect("/dev/ttyUSB0", 115200));
  const char* text = con.what();
  EXPECT_STREQ(text, "recorded text.");
  EXPECT_TRUE(con.setBaudrate(9600));
  EXPECT_EQ(con.baudrate(), 115200);
  EXPECT_STREQ(text, "recorded text.");  // still valid
  EXPECT_EQ(con.receive(buffer, sizeof(buffer), 100), -1);
  EXPECT_EQ(con.receive(buffer, sizeof(buffer), 100), 2);
  EXPECT_EQ(std::string(buffer, 3), "ok~");
  buffer[0] = '~';
  EXPECT_EQ(con.receive(buffer, sizeof(buffer), 100), 0);
  EXPECT_EQ(buffer[0], '~');
  EXPECT_EQ(con.send("QT\n", 3), 2);
  EXPECT_EQ(con.send("QT\n", 3), -1);
  EXPECT_EQ(fake.calls("disconnect"), 1u);  // a failed block drops the wrapped link
  EXPECT_EQ(con.size(), 12u);
  con.flush();
  con.clear();
  con.ungetc('x');

  // The end of the log.
  EXPECT_FALSE(con.connect("/dev/ttyUSB0", 115200));
  EXPECT_EQ(fake.calls("disconnect"), 2u);
  EXPECT_FALSE(con.isConnected());
  EXPECT_EQ(con.send("QT\n", 3), -1);
  EXPECT_EQ(con.receive(buffer, sizeof(buffer), 100), -1);
  EXPECT_EQ(con.size(), 0u);
  EXPECT_FALSE(con.setBaudrate(4800));
  EXPECT_EQ(con.baudrate(), 4800);
  EXPECT_STREQ(con.what(), "fake error.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: mConnection_0.log\n");

  for (const char* never : {"connect", "send", "receive", "isConnected", "size", "setBaudrate",
                            "baudrate"}) {
    EXPECT_EQ(fake.calls(never), 0u) << never;
  }
}

// Nothing compares what the driver sends with the logged block: the send returns the logged
// count (never more than it was given), whatever the bytes, and the records after it replay in
// step.
TEST(mConnectionPlayback, ASendGetsTheLoggedCountWhateverItSends)
{
  const std::string long_block(600, 'a');
  std::string late_change = long_block;
  late_change[520] = 'b';  // in the third chunk of the read past
  struct Case
  {
    const char* what;
    std::string logged;  // the send's block, after its is-connected record
    std::string sent;
    int result;
  };
  const Case cases[] = {
    {"the same bytes", "0,3 # S\nQT\n\n", "QT\n", 3},
    {"one byte differs", "0,3 # S\nQX\n\n", "QT\n", 3},
    // No send writes more than it is given: callers take the count as bytes of theirs.
    {"other bytes of another size", "0,13 # S\nGD0000108001\n\n", "QT\n", 3},
    {"a longer block logged", "0,5 # S\nQT\nAB\n", "QT\n", 3},
    {"a shorter block logged: a partial send", "0,2 # S\nQX\n", "QT\n", 2},
    {"a failed send, logged as -1", "0,-1 # S\n", "QT\n", -1},
    {"nothing went out", "0,0 # S\n\n", "QT\n", 0},
    {"comment not checked", "0,3 # R\nQT\n\n", "QT\n", 3},
    {"a long block, the same", "0,600 # S\n" + long_block + "\n", long_block, 600},
    {"a long block, differing late", "0,600 # S\n" + late_change + "\n", long_block, 600},
  };
  MonitorModeManager::object()->setMode(Playback);
  SimulationScheduler().stop();
  int count = 0;
  for (const Case& c : cases) {
    tolm_test::TempDir dir;
    // Each connection takes the next name.
    const std::string name = "mConnection_" + std::to_string(count++) + ".log";
    writeFile(name, "0,1\n1\n" + c.logged + "0,1\n1\n0,2 # R\nok\n");
    FakeConnection fake;
    fake.connected = false;
    mConnection con(&fake);
    char buffer[2 + 16];
    std::memset(buffer, '~', sizeof(buffer));

    testing::internal::CaptureStderr();
    EXPECT_EQ(con.send(c.sent.data(), c.sent.size()), c.result) << c.what;
    EXPECT_FALSE(con.logUsedUp()) << c.what;
    EXPECT_EQ(con.receive(buffer, 2, 10), 2) << c.what;
    EXPECT_EQ(std::string(buffer, 3), "ok~") << c.what;
    EXPECT_TRUE(con.logUsedUp()) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    // Only a failed send drops the wrapped link, and the wrapped link never sends.
    EXPECT_EQ(fake.calls("disconnect"), c.result < 0 ? 1u : 0u) << c.what;
    EXPECT_EQ(fake.calls("send"), 0u) << c.what;
  }
}

// A reply longer than the driver asks for was received by another call: the run has left the
// recording, the link drops at once and nothing more is replayed, though well-formed records
// follow.
TEST(mConnectionPlayback, ALongerLoggedReplyThanTheReadStopsTheReplay)
{
  tolm_test::TempDir dir;
  MonitorModeManager::object()->setMode(Playback);
  SimulationScheduler().stop();
  writeFile("mConnection_0.log", "0,1\n1\n0,3 # S\nQT\n\n0,1\n1\n0,5 # R\nabcde\n"
                                 "0,1\n1\n0,2 # R\nok\n0,2\n12\n0,1\n1\n");
  FakeConnection fake;
  fake.connected = false;
  mConnection con(&fake);
  char buffer[2 + 16];
  std::memset(buffer, '~', sizeof(buffer));

  testing::internal::CaptureStderr();
  EXPECT_EQ(con.send("QT\n", 3), 3);
  EXPECT_FALSE(con.logUsedUp());
  EXPECT_EQ(con.receive(buffer, 2, 10), -1);
  EXPECT_EQ(fake.calls("disconnect"), 1u);
  EXPECT_TRUE(con.logUsedUp());
  EXPECT_FALSE(con.isConnected());
  EXPECT_EQ(con.receive(buffer, 2, 10), -1);
  EXPECT_EQ(con.size(), 0u);
  EXPECT_FALSE(con.connect("/dev/ttyUSB0", 115200));
  EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), '~'));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: mConnection_0.log\n");
  // Asking changed nothing: still over, and nothing printed again.
  EXPECT_TRUE(con.logUsedUp());
}

TEST(mConnectionPlayback, LogThatEndsEarlyEndsTheSessionCleanly)
{
  tolm_test::TempDir dir;
  MonitorModeManager::object()->setMode(Playback);
  // Cut inside the reply block: its header promises 4 bytes, one came.
  writeFile("mConnection_0.log", "3,1\n1\n3,3 # S\nQT\n\n5,1\n1\n9,4 # R\nQ");
  FakeConnection fake;
  fake.connected = false;
  TimeRunner time;
  mConnection con(&fake);
  char buffer[8];
  std::memset(buffer, '~', sizeof(buffer));

  testing::internal::CaptureStderr();
  EXPECT_EQ(con.send("QT\n", 3), 3);
  EXPECT_EQ(con.receive(buffer, sizeof(buffer), 100), 1);
  EXPECT_EQ(std::string(buffer, 2), "Q~");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(con.receive(buffer, sizeof(buffer), 100), -1);
    EXPECT_EQ(con.send("QT\n", 3), -1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: mConnection_0.log\n");
}

// ---- A real serial port, recorded by one process and replayed by another ----

namespace
{
  void realDelayMs(int msec)
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(msec));
  }

  // The far end of a pseudo-terminal pair, in the role of the device.
  class PtyMaster
  {
  public:
    PtyMaster()
    {
      fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0 && ::ptsname(fd_)) {
        slave_ = ::ptsname(fd_);
      }
    }
    ~PtyMaster()
    {
      if (fd_ >= 0) {
        ::close(fd_);
      }
    }
    bool ok() const { return fd_ >= 0 && !slave_.empty(); }
    const char* slave() const { return slave_.c_str(); }

    bool write(const std::string& bytes)
    {
      return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    std::string read(size_t count, int timeout_msec)
    {
      std::string got;
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_msec);
      while (got.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) {
          continue;
        }
        char buffer[256];
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof(buffer), count - got.size()));
        if (n <= 0) {
          break;
        }
        got.append(buffer, static_cast<size_t>(n));
      }
      return got;
    }

  private:
    int fd_ = -1;
    std::string slave_;
  };

  // The driver's side of one session; the same calls in both processes. Every result and every
  // byte received goes into the transcript, one line each.
  std::string runSession(Connection& con, PtyMaster* device)
  {
    std::string out;
    auto note = [&out](const std::string& line) { out += line + "\n"; };
    note("connect " + std::to_string(con.connect(device ? device->slave() : "/dev/none", 115200)));
    note("setBaudrate " + std::to_string(con.setBaudrate(19200)));
    note("baudrate " + std::to_string(con.baudrate()));
    note("send " + std::to_string(con.send("QT\n", 3)));
    if (device) {
      // The device reads the request and answers after a while.
      device->read(3, 2000);
      realDelayMs(15);
      device->write("QT\n00P\n\n");
      realDelayMs(5);
    }
    // The reply is read byte by byte, the way the range finder's channel reads it.
    std::string reply;
    for (int i = 0; i < 8; ++i) {
      char byte = 0;
      const int n = con.receive(&byte, 1, 1000);
      note("receive " + std::to_string(n));
      if (n == 1) {
        reply += byte;
      }
    }
    note("reply " + std::to_string(reply.size()) + " " + (reply == "QT\n00P\n\n" ? "ok" : "bad"));
    note("size " + std::to_string(con.size()));
    char nothing[4];
    note("timeout " + std::to_string(con.receive(nothing, sizeof(nothing), 20)));
    note("what " + std::string(con.what()));
    con.disconnect();
    note("isConnected " + std::to_string(con.isConnected()));
    return out;
  }

}

TEST(mConnectionRoundTrip, ReplayOfARecordedSerialSessionGivesTheSameResults)
{
  tolm_test::TempDir dir;

  // The recording runs in a child process: the run mode is fixed per process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    {
      MonitorModeManager::object()->setMode(Recording);
      PtyMaster device;
      if (device.ok()) {
        SerialDevice serial;
        std::string transcript;
        {
          mConnection con(&serial);
          transcript = runSession(con, &device);
        }
        writeFile("recorded.txt", transcript);
        status = 0;
      }
    }
    ::_exit(status);
  }
  int status = -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the recording process hung";
    }
    realDelayMs(5);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no pseudo-terminal";

  const std::string recorded = readFile("recorded.txt");
  EXPECT_NE(recorded.find("connect 1\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("reply 8 ok\n"), std::string::npos) << recorded;
  const std::string log = readFile("mConnection_0.log");
  ASSERT_FALSE(maskTimes(log).empty()) << log;

  // Replay: the serial port of this process is never opened.
  MonitorModeManager::object()->setMode(Playback);
  std::string replayed;
  {
    TimeRunner time;
    SerialDevice serial;
    mConnection con(&serial);
    replayed = runSession(con, nullptr);
    EXPECT_FALSE(serial.isConnected());
  }
  EXPECT_EQ(replayed, recorded);
  EXPECT_EQ(readFile("mConnection_0.log"), log);  // playback leaves the log as it was
}
