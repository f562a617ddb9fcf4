#include "monitor/MonitorDataHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DrivenClock.h"
#include "LogText.h"
#include "TempDir.h"
#include "monitor/MonitorModeManager.h"
#include "simulator/SimulationScheduler.h"
#include "system/realTicks.h"

using namespace tolm;
using tolm_test::maskTimes;
using tolm_test::readFile;
using tolm_test::writeFile;

namespace
{
  // The worked example: QT LF sent at 812 ms, Q received at 819 ms; 26 bytes.
  const unsigned char WorkedExample[] = {
    0x38, 0x31, 0x32, 0x2C, 0x33, 0x20, 0x23, 0x20, 0x53, 0x0A,
    0x51, 0x54, 0x0A,
    0x0A,
    0x38, 0x31, 0x39, 0x2C, 0x31, 0x20, 0x23, 0x20, 0x52, 0x0A,
    0x51,
    0x0A,
  };

  std::string workedExample()
  {
    return std::string(reinterpret_cast<const char*>(WorkedExample), sizeof(WorkedExample));
  }

  // A caller's buffer with a guard zone behind its declared size, to catch overruns.
  struct GuardedBuffer
  {
    static const int Guard = 64;
    explicit GuardedBuffer(int size) : size(size), bytes(size + Guard, '~') {}
    char* data() { return &bytes[0]; }
    std::string content(int n) const { return bytes.substr(0, n); }
    bool guardIntact() const { return bytes.find_first_not_of('~', size) == std::string::npos; }
    int size;
    std::string bytes;
  };

  bool waitFor(const std::atomic<bool>& flag, int msec = 5000)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
    while (!flag && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag;
  }

  size_t count(const std::string& text, const std::string& what)
  {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

  // Playback on the simulation clock needs no worker when every record is due at tick 0 or
  // simulated time has been stopped; these tests stop it unless they drive it.
  void stopSimulatedTime()
  {
    SimulationScheduler().stop();
  }
}

// ---- Recording ----

TEST(MonitorDataHandlerRecording, WritesTheWorkedExample)
{
  tolm_test::TempDir dir;
  const int before = realTicks();
  {
    MonitorDataHandler log("mConnection_0.log", Recording);
    char sent[] = "QT\n";
    char received[] = "Q";
    EXPECT_EQ(log.fetch(sent, 3, "S"), 3);
    EXPECT_EQ(log.fetch(received, 1, "R"), 1);
  }
  const int after = realTicks();

  const std::string log = readFile("mConnection_0.log");
  std::vector<int> times;
  EXPECT_EQ(maskTimes(log, &times), "T,3 # S\nQT\n\nT,1 # R\nQ\n");
  ASSERT_EQ(times.size(), 2u);
  for (int t : times) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
  // The example byte for byte, with the times of this run in place of 812 and 819.
  std::string expected = workedExample();
  expected.replace(expected.find("819"), 3, std::to_string(times[1]));
  expected.replace(expected.find("812"), 3, std::to_string(times[0]));
  EXPECT_EQ(log, expected);
}

TEST(MonitorDataHandlerRecording, EachKindHasItsLayoutAndResult)
{
  tolm_test::TempDir dir;
  {
    MonitorDataHandler log("kinds.log", Recording);
    bool yes = true;
    bool no = false;
    int negative = -42;
    short small = 7;
    long big = 1234567890L;
    unsigned long unsigned_value = 4000000000UL;
    std::string text = "not connected.";
    std::string empty;
    char raw[] = {'a', '\n', '#', 'b', '\0'};

    EXPECT_EQ(log.fetch(yes), 1);
    EXPECT_EQ(log.fetch(no), 0);
    EXPECT_EQ(log.fetch(negative), -42);
    EXPECT_EQ(log.fetch(small), 7);
    EXPECT_EQ(log.fetch(big), 1234567890);
    log.fetch(unsigned_value);
    EXPECT_EQ(log.fetch(text), 14);
    EXPECT_EQ(log.fetch(empty), 0);
    EXPECT_EQ(log.fetch(raw, 5, "S"), 5);
    EXPECT_EQ(log.fetch(raw, 0, "R"), 0);
    EXPECT_EQ(log.fetch(raw, -1, "S"), -1);
    EXPECT_EQ(log.fetch(yes), 1);
    // Recording leaves every value as it was.
    EXPECT_TRUE(yes);
    EXPECT_EQ(negative, -42);
    EXPECT_EQ(text, "not connected.");
  }
  EXPECT_EQ(maskTimes(readFile("kinds.log")),
            std::string("T,1\n1\n"
                        "T,1\n0\n"
                        "T,3\n-42\n"
                        "T,1\n7\n"
                        "T,10\n1234567890\n"
                        "T,10\n4000000000\n"
                        "T,14\nnot connected.\n"
                        "T,0\n\n"
                        "T,5 # S\na\n#b") + std::string(1, '\0') + "\n"
                        "T,0 # R\n\n"
                        "T,-1 # S\n"
                        "T,1\n1\n");
}

TEST(MonitorDataHandlerRecording, LineEndsInAStringDoNotBreakTheLog)
{
  tolm_test::TempDir dir;
  {
    MonitorDataHandler log("text.log", Recording);
    std::string text = "two\nlines";
    EXPECT_EQ(log.fetch(text), 9);
    EXPECT_EQ(text, "two\nlines");
  }
  EXPECT_EQ(maskTimes(readFile("text.log")), "T,9\ntwo lines\n");
}

TEST(MonitorDataHandlerRecording, UnopenableFileIsReportedAndCallsStillSucceed)
{
  tolm_test::TempDir dir;
  testing::internal::CaptureStderr();
  MonitorDataHandler log("no/such/dir/x.log", Recording);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("open log file: no/such/dir/x.log: "), 0u) << err;
  bool yes = true;
  int value = 99;
  char raw[] = "abc";
  EXPECT_EQ(log.fetch(yes), 1);
  EXPECT_EQ(log.fetch(value), 99);
  EXPECT_EQ(log.fetch(raw, 3, "S"), 3);
}

TEST(MonitorDataHandlerOtherModes, NoFileAndNoValue)
{
  tolm_test::TempDir dir;
  for (int mode : {None, Monitoring, Simulation}) {
    MonitorDataHandler log("other.log", mode);
    int value = 5;
    char raw[] = "abc";
    EXPECT_EQ(log.fetch(value), -1);
    EXPECT_EQ(log.fetch(raw, 3, "S"), -1);
    EXPECT_EQ(value, 5);
  }
  EXPECT_FALSE(std::ifstream("other.log").good());
}

// ---- Playback ----

TEST(MonitorDataHandlerPlayback, ReplaysEachKind)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  writeFile("kinds.log", std::string("0,1\n1\n"
                                     "5,1\n0\n"
                                     "5,1\nx\n"
                                     "5,3\n-42\n"
                                     "5,2\n\n42\n"
                                     "5,1\n7\n"
                                     "5,10\n \t\n1234567890\n"
                                     "5,10\n4000000000\n"
                                     "5,14\nnot connected.\n"
                                     "5,5 # S\na\n#b") + std::string(1, '\0') + "\n"
                                     "5,0 # R\n\n"
                                     "5,-1 # S\n"
                                     "5,2 # S\nQT\n"
                                     "5,1\n1\n");
  MonitorDataHandler log("kinds.log", Playback);
  bool flag = false;
  int number = 0;
  short small = 0;
  long big = 0;
  unsigned long unsigned_value = 0;
  std::string text;

  EXPECT_EQ(log.fetch(flag), 1);
  EXPECT_TRUE(flag);
  EXPECT_EQ(log.fetch(flag), 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(log.fetch(flag), 1);  // any first byte but the digit 0 is true
  EXPECT_TRUE(flag);
  EXPECT_EQ(log.fetch(number), -42);
  EXPECT_EQ(number, -42);
  // Numbers are read as formatted input reads them: blanks and line ends before them skipped.
  EXPECT_EQ(log.fetch(number), 42);
  EXPECT_EQ(log.fetch(small), 7);
  EXPECT_EQ(small, 7);
  EXPECT_EQ(log.fetch(big), 1234567890);
  EXPECT_EQ(big, 1234567890L);
  log.fetch(unsigned_value);
  EXPECT_EQ(unsigned_value, 4000000000UL);
  EXPECT_EQ(log.fetch(text), 14);
  EXPECT_EQ(text, "not connected.");

  // Raw blocks are read by count: LF, "#" and NUL come back unchanged. Comments are not
  // checked, so an "S" block serves a read like any other.
  GuardedBuffer buffer(16);
  EXPECT_EQ(log.fetch(buffer.data(), buffer.size, "R"), 5);
  EXPECT_EQ(buffer.content(5), std::string("a\n#b") + std::string(1, '\0'));
  buffer.bytes[0] = 'z';
  EXPECT_EQ(log.fetch(buffer.data(), buffer.size, "R"), 0);  // empty block: buffer untouched
  EXPECT_EQ(buffer.bytes[0], 'z');
  EXPECT_EQ(log.fetch(buffer.data(), buffer.size, "S"), -1);  // a failed send, header only
  EXPECT_EQ(log.fetch(nullptr, 0, "S"), 2);  // read past without a buffer
  EXPECT_EQ(log.fetch(flag), 1);
  EXPECT_TRUE(buffer.guardIntact());
}

TEST(MonitorDataHandlerPlayback, MalformedHeadersAreReportedOncePerFile)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  // The over-long line would be a good header if it were cut to its first 256 bytes.
  writeFile("bad.log", "1,2,3\n1\n\n0,1 # " + std::string(300, 'x') +
                       "\n0,3\n123\n#only a comment\n");
  MonitorDataHandler log("bad.log", Playback);
  int value = 5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.fetch(value), -1);  // three fields
  EXPECT_EQ(value, 5);
  EXPECT_EQ(log.fetch(value), -1);  // one field ("1")
  EXPECT_EQ(log.fetch(value), -1);  // none
  EXPECT_EQ(log.fetch(value), -1);  // over 256 bytes, consumed whole
  EXPECT_EQ(log.fetch(value), 123);  // the next line is taken as a header again
  EXPECT_EQ(log.fetch(value), -1);  // nothing before the comment
  EXPECT_EQ(log.fetch(value), -1);  // end of the log
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: bad.log\n");
}

TEST(MonitorDataHandlerPlayback, EndOfLogIsReportedOnce)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  writeFile("short.log", "0,1\n1\n");
  MonitorDataHandler log("short.log", Playback);
  bool flag = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.fetch(flag), 1);
  EXPECT_EQ(log.fetch(flag), -1);
  EXPECT_EQ(log.fetch(flag), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: short.log\n");
}

TEST(MonitorDataHandlerPlayback, MissingFileFailsEveryReadWithTwoMessages)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  testing::internal::CaptureStderr();
  {
    MonitorDataHandler log("missing.log", Playback);
    bool flag = true;
    int value = 3;
    std::string text = "kept";
    GuardedBuffer buffer(8);
    EXPECT_EQ(log.fetch(flag), -1);
    EXPECT_EQ(log.fetch(value), -1);
    EXPECT_EQ(log.fetch(text), -1);
    EXPECT_EQ(log.fetch(buffer.data(), buffer.size, "R"), -1);
    EXPECT_TRUE(flag);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(text, "kept");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "open log file: missing.log: No such file or directory\nmismatch log: missing.log\n");
}

TEST(MonitorDataHandlerPlayback, MalformedValuesFailWithoutLosingTheNextRecord)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  writeFile("values.log", "0,3\nabc\n0,1\n\n0,2\n42\n0,9\n99999999999\n0,1\n7\n");
  MonitorDataHandler log("values.log", Playback);
  int value = 5;
  short small = 5;
  bool flag = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.fetch(value), -1);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(log.fetch(flag), -1);  // an empty bool value line
  EXPECT_EQ(log.fetch(value), 42);
  EXPECT_EQ(log.fetch(small), -1);  // out of range for a short
  EXPECT_EQ(small, 5);
  EXPECT_EQ(log.fetch(value), 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: values.log\n");
}

TEST(MonitorDataHandlerPlayback, UsedUpOnlyOnceNoRecordCanFollowAndReadsNothing)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  testing::internal::CaptureStderr();
  {
    // Asking does not consume: the records still replay in order, and the end of the file is
    // seen without a failed read (so without a mismatch message).
    writeFile("whole.log", "0,1\n1\n0,2\n42\n");
    MonitorDataHandler log("whole.log", Playback);
    bool flag = false;
    int value = 0;
    EXPECT_FALSE(log.usedUp());
    EXPECT_FALSE(log.usedUp());
    EXPECT_EQ(log.fetch(flag), 1);
    EXPECT_FALSE(log.usedUp());
    EXPECT_EQ(log.fetch(value), 42);
    EXPECT_TRUE(log.usedUp());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  {
    // A block longer than the buffer stops the replay, though a record follows it.
    writeFile("block.log", "0,4 # R\nabcd\n0,1\n1\n");
    MonitorDataHandler log("block.log", Playback);
    char buffer[2];
    EXPECT_EQ(log.fetch(buffer, 2, "R"), -1);
    EXPECT_TRUE(log.usedUp());
  }
  {
    // A malformed header is not the end: the line after it is read as a header.
    writeFile("bad.log", "1,2,3\n0,1\n1\n");
    MonitorDataHandler log("bad.log", Playback);
    bool flag = false;
    EXPECT_FALSE(log.usedUp());
    EXPECT_EQ(log.fetch(flag), -1);
    EXPECT_FALSE(log.usedUp());
    EXPECT_EQ(log.fetch(flag), 1);
    EXPECT_TRUE(log.usedUp());
    MonitorDataHandler missing("missing.log", Playback);
    EXPECT_TRUE(missing.usedUp());
  }
  testing::internal::GetCapturedStderr();
  // Recording has nothing to run out of.
  MonitorDataHandler recording("written.log", Recording);
  EXPECT_FALSE(recording.usedUp());
}

// A block longer than the buffer was received by another call than this one: the replay has
// left the recording, and nothing of that block or of any later record is handed out.
TEST(MonitorDataHandlerPlayback, LongerBlockThanTheBufferStopsTheReplay)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  writeFile("long.log", "0,10 # R\n0123456789\n0,1\n1\n0,3 # R\nabc\n");
  MonitorDataHandler log("long.log", Playback);
  GuardedBuffer buffer(4);
  bool flag = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.fetch(buffer.data(), buffer.size, "R"), -1);
  EXPECT_EQ(buffer.content(4), "~~~~");
  EXPECT_TRUE(buffer.guardIntact());
  EXPECT_TRUE(log.usedUp());
  EXPECT_EQ(log.fetch(flag), -1);
  EXPECT_FALSE(flag);
  EXPECT_EQ(log.fetch(buffer.data(), buffer.size, "R"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: long.log\n");
}

TEST(MonitorDataHandlerPlayback, LogEndingInsideABlockDeliversWhatCame)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  writeFile("cut.log", "0,10 # R\nabc");
  MonitorDataHandler log("cut.log", Playback);
  GuardedBuffer buffer(16);
  bool flag = false;
  testing::internal::CaptureStderr();
  // The count is the bytes that came, so nothing stale in the buffer is taken as received.
  EXPECT_EQ(log.fetch(buffer.data(), buffer.size, "R"), 3);
  EXPECT_EQ(buffer.content(3), "abc");
  EXPECT_EQ(buffer.bytes[3], '~');
  EXPECT_EQ(log.fetch(flag), -1);
  EXPECT_EQ(log.fetch(buffer.data(), buffer.size, "R"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: cut.log\n");
  EXPECT_TRUE(buffer.guardIntact());
}

TEST(MonitorDataHandlerPlayback, LyingSizeCostsNoMoreThanTheFileHolds)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  writeFile("huge.log", "0,2000000000 # R\nxyz\n");
  testing::internal::CaptureStderr();
  {
    // Into a buffer: refused from the header alone.
    MonitorDataHandler log("huge.log", Playback);
    GuardedBuffer buffer(2);
    EXPECT_EQ(log.fetch(buffer.data(), buffer.size, "R"), -1);
    EXPECT_EQ(buffer.content(2), "~~");
    EXPECT_TRUE(buffer.guardIntact());
  }
  {
    // Read past: no further than the file's end, in chunks.
    MonitorDataHandler log("huge.log", Playback);
    EXPECT_EQ(log.fetch(nullptr, 0, "S"), 4);
    EXPECT_TRUE(log.usedUp());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mismatch log: huge.log\nmismatch log: huge.log\n");
}

TEST(MonitorDataHandlerPlayback, BinaryGarbageNeverOverrunsNorBlocks)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  // Random bytes with plenty of digits, commas and line ends, so that some lines parse as
  // headers with wild times and sizes; then a long run without any line end.
  std::mt19937 random(12345);
  const char alphabet[] = "0123456789,,,\n\n\n-# \x01\xff";
  std::string garbage;
  for (int i = 0; i < 20000; ++i) {
    garbage += alphabet[random() % (sizeof(alphabet) - 1)];
  }
  garbage += std::string(100000, 'x');
  writeFile("garbage.log", garbage);

  MonitorDataHandler log("garbage.log", Playback);
  GuardedBuffer buffer(8);
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  int failures_in_a_row = 0;
  for (int i = 0; i < 100000 && failures_in_a_row < 50; ++i) {
    int result = 0;
    switch (i % 5) {
    case 0: result = log.fetch(buffer.data(), buffer.size, "R"); break;
    case 1: { bool b = false; result = log.fetch(b); break; }
    case 2: { int v = 0; result = (log.fetch(v) == -1) ? -1 : 0; break; }
    case 3: { std::string s; result = log.fetch(s); break; }
    case 4: result = log.fetch(nullptr, 8, "S"); break;
    }
    if (i % 5 == 0) {
      EXPECT_LE(result, buffer.size);
    }
    ASSERT_TRUE(buffer.guardIntact()) << "after fetch " << i;
    failures_in_a_row = (result < 0) ? failures_in_a_row + 1 : 0;
  }
  EXPECT_EQ(failures_in_a_row, 50);  // reached the end
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "mismatch log: garbage.log\n"), 1u);
}

// A sent block is read past by its logged count, whatever the caller's count: there is no
// buffer for it to overrun. A log that ends inside it counts the bytes that came.
TEST(MonitorDataHandlerPlayback, LogEndingInsideASentBlockCountsTheBytesThatCame)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  writeFile("cut.log", "0,5 # S\nQT");
  MonitorDataHandler log("cut.log", Playback);
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.fetch(nullptr, 3, "S"), 2);
  EXPECT_TRUE(log.usedUp());
  EXPECT_EQ(log.fetch(nullptr, 3, "S"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: cut.log\n");
}

// Once stopped, the log replays nothing, however well formed the records after it are, and
// says so once per file: here the malformed header already did.
TEST(MonitorDataHandlerPlayback, AStoppedReplayFailsEveryLaterFetchSilently)
{
  tolm_test::TempDir dir;
  stopSimulatedTime();
  writeFile("stop.log", "1,2,3\n0,1\n1\n0,3 # R\nabc\n"
                        "0,1\n1\n0,2\n42\n0,4\ntext\n0,2 # R\nok\n0,3 # S\nQT\n\n");
  MonitorDataHandler log("stop.log", Playback);
  bool flag = false;
  int value = 5;
  std::string text = "kept";
  GuardedBuffer buffer(8);
  GuardedBuffer small(2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(log.fetch(value), -1);  // the malformed header
  EXPECT_EQ(log.fetch(flag), 1);
  EXPECT_EQ(log.fetch(small.data(), small.size, "R"), -1);  // longer than the buffer
  EXPECT_TRUE(log.usedUp());
  EXPECT_EQ(log.fetch(flag), -1);
  EXPECT_EQ(log.fetch(value), -1);
  EXPECT_EQ(log.fetch(text), -1);
  EXPECT_EQ(log.fetch(buffer.data(), buffer.size, "R"), -1);
  EXPECT_EQ(log.fetch(nullptr, 3, "S"), -1);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(buffer.content(8), "~~~~~~~~");
  EXPECT_EQ(small.content(2), "~~");
  EXPECT_TRUE(small.guardIntact());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mismatch log: stop.log\n");
}

// ---- Pacing on the simulation clock ----

TEST(MonitorDataHandlerPacing, WorkedExampleIsHandedOutAtItsLoggedTimes)
{
  tolm_test::TempDir dir;
  writeFile("mConnection_0.log", workedExample());
  tolm_test::DrivenClock time;
  MonitorDataHandler log("mConnection_0.log", Playback);

  std::atomic<int> stage{0};
  std::atomic<int> first_at{-1};
  std::atomic<int> second_at{-1};
  std::string sent;
  std::string received;
  std::thread reader([&] {
    GuardedBuffer buffer(16);
    const int n = log.fetch(buffer.data(), buffer.size, "S");
    first_at = time.now();
    sent = buffer.content(n > 0 ? n : 0);
    stage = 1;
    const int m = log.fetch(buffer.data(), buffer.size, "R");
    second_at = time.now();
    received = buffer.content(m > 0 ? m : 0);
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
  EXPECT_EQ(stage, 1);
  ASSERT_TRUE(time.advanceTo(818));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage, 1);
  ASSERT_TRUE(time.advanceTo(819));
  for (int i = 0; i < 5000 && stage < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (stage < 2) {
    time.scheduler().stop();  // never leave the reader waiting
  }
  reader.join();
  EXPECT_EQ(first_at, 812);
  EXPECT_EQ(sent, "QT\n");
  EXPECT_EQ(second_at, 819);
  EXPECT_EQ(received, "Q");
}

TEST(MonitorDataHandlerPacing, LaterRecordWaitsForItsTickAndForPlay)
{
  tolm_test::TempDir dir;
  writeFile("paced.log", "900,1\n1\n5000,2\n50\n");
  tolm_test::DrivenClock time;
  ASSERT_TRUE(time.advanceTo(1200));
  MonitorDataHandler log("paced.log", Playback);

  std::atomic<bool> early_done{false};
  std::atomic<bool> late_done{false};
  std::atomic<int> early_at{-1};
  std::atomic<int> late_at{-1};
  std::atomic<int> late_value{-1};
  std::thread reader([&] {
    bool flag = false;
    log.fetch(flag);
    early_at = time.now();
    early_done = true;
    int value = 0;
    log.fetch(value);
    late_value = value;
    late_at = time.now();
    late_done = true;
  });
  EXPECT_TRUE(waitFor(early_done));  // logged at 900, due already
  EXPECT_EQ(early_at, 1200);

  ASSERT_TRUE(time.advanceTo(4999));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(late_done);

  // Paused: real time passes, simulated time does not, and the record stays back.
  time.pause();
  EXPECT_EQ(time.passWhilePaused(3000), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(late_done);
  EXPECT_EQ(time.now(), 4999);

  time.play();
  ASSERT_TRUE(time.advanceTo(5000));
  if (!waitFor(late_done)) {
    time.scheduler().stop();
  }
  reader.join();
  EXPECT_EQ(late_at, 5000);
  EXPECT_EQ(late_value, 50);
}

TEST(MonitorDataHandlerPacing, StoppedTimeReleasesEveryRemainingRecord)
{
  tolm_test::TempDir dir;
  writeFile("stop.log", "5000,1\n1\n9000,1\n0\n90000,1\n1\n");
  tolm_test::DrivenClock time;
  MonitorDataHandler log("stop.log", Playback);

  std::atomic<bool> done{false};
  std::vector<int> results;
  std::thread reader([&] {
    for (int i = 0; i < 4; ++i) {
      bool flag = false;
      results.push_back(log.fetch(flag));
    }
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  time.scheduler().stop();
  EXPECT_TRUE(waitFor(done));
  reader.join();
  EXPECT_EQ(results, (std::vector<int>{1, 0, 1, -1}));
  EXPECT_EQ(time.now(), 0);
}

TEST(MonitorDataHandlerPacing, DestroyingTheHandlerReleasesAWaitingReader)
{
  tolm_test::TempDir dir;
  writeFile("gone.log", "5000,1\n1\n");
  tolm_test::DrivenClock time;
  auto log = std::make_unique<MonitorDataHandler>("gone.log", Playback);

  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::atomic<int> result{0};
  MonitorDataHandler* raw = log.get();
  std::thread reader([&] {
    bool flag = false;
    started = true;
    result = raw->fetch(flag);
    done = true;
  });
  ASSERT_TRUE(waitFor(started));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // parked on its tick by now
  EXPECT_FALSE(done);
  log.reset();
  EXPECT_TRUE(waitFor(done));
  reader.join();
  EXPECT_EQ(result, -1);

  // The scheduler may still reach the tick it was registered for; that must be harmless.
  EXPECT_TRUE(time.advanceTo(5001));
}

TEST(MonitorDataHandlerPacing, AHolderOfTheSimulationLockIsNeverMadeToWait)
{
  // The simulation clock reads ticks (and so the "mTicks" log) under the simulation lock when
  // play is pressed before the worker runs; waiting there would stop simulated time for good.
  tolm_test::TempDir dir;
  writeFile("held.log", "5000,2\n77\n");
  tolm_test::DrivenClock time;
  MonitorDataHandler log("held.log", Playback);

  std::atomic<bool> done{false};
  std::atomic<int> value{0};
  std::thread reader([&] {
    time.scheduler().lock();
    int v = 0;
    log.fetch(v);
    value = v;
    time.scheduler().unlock();
    done = true;
  });
  if (!waitFor(done)) {
    ADD_FAILURE() << "the reader waits for simulated time while holding the lock";
    std::_Exit(1);  // its lock would hang the exit too
  }
  reader.join();
  EXPECT_EQ(value, 77);
  EXPECT_EQ(time.now(), 0);
}
