#include "connection/SerialDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "ParkedByAStop.h"

namespace
{
  using Clock = std::chrono::steady_clock;

  long long msecSince(Clock::time_point start)
  {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }

  // A pseudo-terminal pair: the device opens the slave by name, the test plays the far end
  // on the master.
  class PtyPair
  {
  public:
    PtyPair()
    {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
        const char* name = ::ptsname(master_);
        if (name) {
          slave_ = name;
        }
      }
    }
    ~PtyPair() { closeMaster(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    const char* slave() const { return slave_.c_str(); }

    void write(const std::string& bytes)
    {
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
      }
    }

    // What the device sent, collected until count bytes came or timeout_msec passed.
    std::string read(size_t count, int timeout_msec)
    {
      std::string got;
      const Clock::time_point start = Clock::now();
      while (got.size() < count) {
        const long long left = timeout_msec - msecSince(start);
        if (left <= 0) {
          break;
        }
        pollfd p = {master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
          break;
        }
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, std::min(sizeof(buffer), count - got.size()));
        if (n <= 0) {
          break;
        }
        got.append(buffer, static_cast<size_t>(n));
      }
      return got;
    }

    void closeMaster()
    {
      if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
      }
    }

  private:
    int master_ = -1;
    std::string slave_;
  };

  // Bytes written to the master reach the slave through the kernel's line discipline a moment
  // later; this waits (bounded) until the device's read-ahead buffer holds the expected count.
  bool waitForBuffered(tolm::SerialDevice& device, size_t count)
  {
    const Clock::time_point start = Clock::now();
    while (device.size() < count) {
      if (msecSince(start) > 2000) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return device.size() == count;
  }

  // Lets bytes written to the master arrive at the slave without taking them.
  void letArrive()
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  class SerialDeviceTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(pty.ok());
      ASSERT_TRUE(device.connect(pty.slave(), 115200)) << device.what();
    }

    PtyPair pty;
    tolm::SerialDevice device;
  };
}

TEST(SerialDeviceClosed, StartsWithoutErrorAndRate)
{
  tolm::SerialDevice device;
  EXPECT_STREQ(device.what(), "no error");
  EXPECT_EQ(device.baudrate(), 0);
  EXPECT_FALSE(device.isConnected());
  EXPECT_EQ(device.size(), 0u);
}

TEST(SerialDeviceClosed, ConnectToMissingNameFailsWithTheName)
{
  const char* names[] = {"/dev/tolm-no-such-port", "", "relative/does/not/exist"};
  for (const char* name : names) {
    tolm::SerialDevice device;
    EXPECT_FALSE(device.connect(name, 115200));
    EXPECT_FALSE(device.isConnected());
    EXPECT_EQ(std::string(device.what()), std::string("open failed: ") + name);
  }
  // A long name is reported whole.
  const std::string long_name = "/dev/" + std::string(300, 'x');
  tolm::SerialDevice device;
  EXPECT_FALSE(device.connect(long_name.c_str(), 9600));
  EXPECT_EQ(std::string(device.what()), "open failed: " + long_name);
}

TEST(SerialDeviceClosed, OperationsWithoutConnectionSetTheText)
{
  struct Case
  {
    const char* name;
    std::function<void(tolm::SerialDevice&)> call;
  };
  const Case cases[] = {
    {"send", [](tolm::SerialDevice& d) { EXPECT_EQ(d.send("abc", 3), 0); }},
    {"receive", [](tolm::SerialDevice& d) { char b[4]; EXPECT_EQ(d.receive(b, 4, 100), 0); }},
    {"flush", [](tolm::SerialDevice& d) { d.flush(); }},
    {"ungetc", [](tolm::SerialDevice& d) { d.ungetc('x'); EXPECT_EQ(d.size(), 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolm::SerialDevice device;
    const Clock::time_point start = Clock::now();
    c.call(device);
    EXPECT_LT(msecSince(start), 50);
    EXPECT_STREQ(device.what(), "no connection.");
  }

  // clear and size test nothing and set no text.
  tolm::SerialDevice device;
  device.clear();
  EXPECT_EQ(device.size(), 0u);
  EXPECT_STREQ(device.what(), "no error");
}

TEST(SerialDeviceClosed, SetBaudrateWithoutPortIsRefused)
{
  tolm::SerialDevice device;
  EXPECT_FALSE(device.setBaudrate(19200));
  EXPECT_STREQ(device.what(), "fail SerialDevice::setBaudrate()");
  EXPECT_EQ(device.baudrate(), 0);
}

TEST_F(SerialDeviceTest, ConnectLeavesTheRateUntilSetBaudrate)
{
  EXPECT_TRUE(device.isConnected());
  EXPECT_EQ(device.baudrate(), 0);
  EXPECT_STREQ(device.what(), "no error");

  EXPECT_TRUE(device.setBaudrate(19200));
  EXPECT_EQ(device.baudrate(), 19200);

  // A refused rate zeroes the field and reports; the port stays open and usable.
  EXPECT_FALSE(device.setBaudrate(0));
  EXPECT_EQ(device.baudrate(), 0);
  EXPECT_STREQ(device.what(), "fail SerialDevice::setBaudrate()");
  EXPECT_TRUE(device.isConnected());
  EXPECT_EQ(device.send("ok", 2), 2);
  EXPECT_EQ(pty.read(2, 1000), "ok");

  // A second connect keeps the field and the text as they are.
  EXPECT_TRUE(device.setBaudrate(38400));
  EXPECT_TRUE(device.connect(pty.slave(), 57600));
  EXPECT_EQ(device.baudrate(), 38400);
  EXPECT_STREQ(device.what(), "fail SerialDevice::setBaudrate()");
}

TEST_F(SerialDeviceTest, NonStandardRateIsTakenOrClearlyRefused)
{
  // Pseudo-terminals may or may not take an arbitrary rate; either answer must be coherent.
  if (device.setBaudrate(250000)) {
    EXPECT_EQ(device.baudrate(), 250000);
  } else {
    EXPECT_EQ(device.baudrate(), 0);
    EXPECT_STREQ(device.what(), "fail SerialDevice::setBaudrate()");
  }
  EXPECT_TRUE(device.isConnected());
}

TEST_F(SerialDeviceTest, EveryByteValuePassesUnchangedBothWays)
{
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  // Twice, so that CR, LF, ^C, ^D and DEL are met in the middle of a stream as well.
  all += all;

  EXPECT_EQ(device.send(all.data(), all.size()), static_cast<int>(all.size()));
  EXPECT_EQ(pty.read(all.size(), 2000), all);

  pty.write(all);
  std::vector<char> got(all.size());
  EXPECT_EQ(device.receive(got.data(), got.size(), 2000), static_cast<int>(all.size()));
  EXPECT_EQ(std::string(got.data(), got.size()), all);
  EXPECT_EQ(device.send("", 0), 0);
}

TEST_F(SerialDeviceTest, ReceiveServesTheBufferAndTopsItUpWithoutWaiting)
{
  pty.write("abc");
  ASSERT_TRUE(waitForBuffered(device, 3));
  pty.write("defghijklmnopqrstuvw");
  letArrive();

  char got[10];
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(device.receive(got, sizeof(got), 1000), 10);
  EXPECT_LT(msecSince(start), 100);
  EXPECT_EQ(std::string(got, 10), "abcdefghij");
  EXPECT_EQ(device.size(), 13u);

  char rest[13];
  EXPECT_EQ(device.receive(rest, sizeof(rest), 0), 13);
  EXPECT_EQ(std::string(rest, 13), "klmnopqrstuvw");
  EXPECT_EQ(device.receive(rest, 0, 1000), 0);
}

TEST_F(SerialDeviceTest, UngetcComesBeforeEverythingElse)
{
  pty.write("xyz");
  letArrive();
  device.ungetc('B');
  device.ungetc('A');
  char got[2];
  // Served from memory: the bytes in the port stay there.
  EXPECT_EQ(device.receive(got, 1, 0), 1);
  EXPECT_EQ(got[0], 'A');
  EXPECT_EQ(device.receive(got, 1, 0), 1);
  EXPECT_EQ(got[0], 'B');
  EXPECT_EQ(device.size(), 3u);
  EXPECT_EQ(device.receive(got, 2, 0), 2);
  EXPECT_EQ(std::string(got, 2), "xy");
}

TEST_F(SerialDeviceTest, TimeOutZeroNeverWaitsAndOtherTimeOutsBoundTheWait)
{
  char got[10];
  Clock::time_point start = Clock::now();
  EXPECT_EQ(device.receive(got, sizeof(got), 0), 0);
  EXPECT_LT(msecSince(start), 20);

  // Silence: nothing after the whole time-out.
  start = Clock::now();
  EXPECT_EQ(device.receive(got, sizeof(got), 100), 0);
  EXPECT_GE(msecSince(start), 95);
  EXPECT_LT(msecSince(start), 1000);

  // Fewer bytes than asked: they are returned once the time-out has passed.
  pty.write("1234");
  letArrive();
  start = Clock::now();
  EXPECT_EQ(device.receive(got, sizeof(got), 100), 4);
  EXPECT_GE(msecSince(start), 95);
  EXPECT_EQ(std::string(got, 4), "1234");

  // Switching back to 0 after a waiting read must not wait.
  start = Clock::now();
  EXPECT_EQ(device.receive(got, sizeof(got), 0), 0);
  EXPECT_LT(msecSince(start), 20);

  // A negative time-out does not wait either.
  start = Clock::now();
  EXPECT_EQ(device.receive(got, sizeof(got), -1), 0);
  EXPECT_LT(msecSince(start), 20);
}

TEST_F(SerialDeviceTest, WaitingReceiveEndsWhenTheLastByteArrives)
{
  std::thread peer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.write("he");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pty.write("llo");
  });
  char got[5];
  const Clock::time_point start = Clock::now();
  const int n = device.receive(got, sizeof(got), 3000);
  const long long took = msecSince(start);
  peer.join();
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(got, 5), "hello");
  EXPECT_LT(took, 2000);
}

TEST_F(SerialDeviceTest, SecondConnectClosesTheFirstAndEmptiesTheBuffer)
{
  device.ungetc('q');
  EXPECT_EQ(device.size(), 1u);

  // The port is exclusive: a second object cannot open it meanwhile.
  tolm::SerialDevice other;
  EXPECT_FALSE(other.connect(pty.slave(), 115200));
  EXPECT_EQ(std::string(other.what()), std::string("open failed: ") + pty.slave());

  // Reopening the same port works only because the first open was closed.
  ASSERT_TRUE(device.connect(pty.slave(), 115200));
  EXPECT_EQ(device.size(), 0u);

  // A failed connect also closes and empties.
  device.ungetc('q');
  EXPECT_FALSE(device.connect("/dev/tolm-no-such-port", 115200));
  EXPECT_FALSE(device.isConnected());
  EXPECT_EQ(device.size(), 0u);
  EXPECT_TRUE(other.connect(pty.slave(), 115200)) << other.what();
}

TEST_F(SerialDeviceTest, SizeAfterDisconnectReportsWhatIsStillBuffered)
{
  pty.write("12345");
  ASSERT_TRUE(waitForBuffered(device, 5));
  char got[2];
  EXPECT_EQ(device.receive(got, 2, 0), 2);

  device.disconnect();
  EXPECT_FALSE(device.isConnected());
  EXPECT_EQ(device.size(), 3u);
  EXPECT_EQ(device.receive(got, 2, 0), 0);
  EXPECT_STREQ(device.what(), "no connection.");
  device.disconnect();
  EXPECT_EQ(device.size(), 3u);
}

TEST_F(SerialDeviceTest, ClearDropsBufferAndPortInputFlushKeepsTheBuffer)
{
  pty.write("abc");
  ASSERT_TRUE(waitForBuffered(device, 3));
  device.flush();
  EXPECT_EQ(device.size(), 3u);

  pty.write("def");
  letArrive();
  device.clear();
  EXPECT_EQ(device.size(), 0u);
  char got[3];
  EXPECT_EQ(device.receive(got, 3, 50), 0);
  EXPECT_STREQ(device.what(), "no error");
}

TEST_F(SerialDeviceTest, HangUpOfTheFarEndDoesNotHoldAReceive)
{
  pty.write("ab");
  letArrive();
  pty.closeMaster();
  char got[10];
  const Clock::time_point start = Clock::now();
  const int n = device.receive(got, sizeof(got), 2000);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, 2);
  EXPECT_LT(msecSince(start), 2500);
  EXPECT_EQ(device.send("x", 1) <= 1, true);
}

TEST_F(SerialDeviceTest, FloodOfBytesArrivesWholeAndInOrder)
{
  const size_t total = 200000;
  std::string flood(total, '\0');
  for (size_t i = 0; i < total; ++i) {
    flood[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  std::thread peer([this, &flood] { pty.write(flood); });

  std::string got;
  std::vector<char> chunk(3000);
  const Clock::time_point start = Clock::now();
  while (got.size() < total && msecSince(start) < 20000) {
    const int n = device.receive(chunk.data(), chunk.size(), 500);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, static_cast<int>(chunk.size()));
    got.append(chunk.data(), static_cast<size_t>(n));
  }
  peer.join();
  EXPECT_EQ(got.size(), total);
  EXPECT_TRUE(got == flood);
}

TEST_F(SerialDeviceTest, SendToAFarEndThatNeverReadsGivesUp)
{
  // The pseudo-terminal's queue fills; the write must stop rather than hang.
  const std::string big(4 * 1024 * 1024, 'z');
  const Clock::time_point start = Clock::now();
  const int n = device.send(big.data(), big.size());
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(big.size()));
  EXPECT_LT(msecSince(start), 5000);
}

// A robot program stopped while it waits for its device is parked in the wait.
TEST_F(SerialDeviceTest, StopInAReceiveParksTheThreadThere)
{
  tolm_test::ProgramTrace receiving;
  receiving.call = [this]() {
    char byte = 0;
    (void)device.receive(&byte, 1, 1000);
  };
  tolm_test::expectParkedInTheCall(receiving);
}
