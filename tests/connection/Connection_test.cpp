/*
 * Checks readTextLine and drainInput against a fake Connection, so no port or socket is needed,
 * and isLineEnd directly. The reading tests queue steps in ScriptedConnection, call the function,
 * then compare its result with what the fake holds: the time-out of each read, the bytes handed
 * back and the steps left. The fake gives at most one byte per read, so the number of recorded
 * time-outs is also the number of reads.
 */
#include "connection/Connection.h"

#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace tolm;

namespace
{
  // A connection that plays a script: bytes, time-outs (0) and failures (-1), in order.
  // After the script it times out. It records the time-out of every read.
  class ScriptedConnection : public Connection
  {
  public:
    struct Step { int result; char ch; };

    void bytes(const std::string& text)
    {
      for (char ch : text) {
        script.push_back(Step{1, ch});
      }
    }
    void silence() { script.push_back(Step{0, 0}); }
    void failure() { script.push_back(Step{-1, 0}); }

    const char* what() override { return "scripted"; }
    bool connect(const char*, long32) override { return true; }
    void disconnect() override {}
    bool setBaudrate(long32) override { return true; }
    long32 baudrate() override { return 0; }
    bool isConnected() override { return true; }
    int send(const char*, size_t count) override { return static_cast<int>(count); }

    int receive(char* data, size_t count, int timeout_msec) override
    {
      // Recorded before any return, so a test that expects no time-outs proves that receive was
      // not called at all.
      timeouts.push_back(timeout_msec);
      if (count == 0) {
        return 0;
      }
      if (script.empty()) {
        return 0;
      }
      const Step step = script.front();
      script.pop_front();
      // A time-out or failure step leaves data untouched, so a caller that used the byte anyway
      // would see its own old value.
      if (step.result > 0) {
        data[0] = step.ch;
      }
      return step.result;
    }

    size_t size() override { return 0; }
    void flush() override {}
    void clear() override { script.clear(); }
    void ungetc(char ch) override
    {
      pushed_back.push_back(ch);
      // Back at the front, the byte is the next one received; pushed_back keeps separate proof
      // that it was returned.
      script.push_front(Step{1, ch});
    }

    std::deque<Step> script;
    std::vector<int> timeouts;
    std::string pushed_back;
  };
}

TEST(LineEnd, OnlyLineFeedAndCarriageReturn)
{
  // An int counter lets the loop end, and the range reaches all 256 byte values whether char is
  // signed or not.
  for (int c = -128; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(isLineEnd(ch), ch == '\n' || ch == '\r') << c;
  }
}

TEST(ReadTextLine, CrLfGivesTheLineThenAnEmptyLineWithoutWaiting)
{
  ScriptedConnection con;
  con.bytes("AB\r\n");
  char buffer[16];

  EXPECT_EQ(readTextLine(&con, buffer, sizeof(buffer), 100), 2);
  EXPECT_STREQ(buffer, "AB");
  // One read each for A, B and the CR; the LF stays queued and becomes the empty line below.
  EXPECT_EQ(con.timeouts, std::vector<int>({100, 100, 100}));

  con.timeouts.clear();
  EXPECT_EQ(readTextLine(&con, buffer, sizeof(buffer), 100), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(con.timeouts.size(), 1u);  // only the LF was read
}

TEST(ReadTextLine, FullBufferGivesItsLastByteBack)
{
  ScriptedConnection con;
  con.bytes("ABCDEF\n");
  char buffer[4];

  // Three characters and the terminator fill the four bytes, so D is read, found not to fit and
  // handed back.
  EXPECT_EQ(readTextLine(&con, buffer, sizeof(buffer), 10), 3);
  EXPECT_STREQ(buffer, "ABC");
  EXPECT_EQ(con.pushed_back, "D");

  EXPECT_EQ(readTextLine(&con, buffer, sizeof(buffer), 10), 3);
  EXPECT_STREQ(buffer, "DEF");
  EXPECT_TRUE(con.script.empty());  // the LF was consumed
}

TEST(ReadTextLine, NeverWritesPastTheBuffer)
{
  struct Case { size_t size; const char* input; int result; const char* text; };
  const Case cases[] = {
    {1, "XY\n", 0, ""},   // room for the terminator only: the byte goes back
    {2, "XY\n", 1, "X"},
    {3, "XY\n", 2, "XY"},
    {3, "XYZW", 2, "XY"},
  };
  for (const Case& c : cases) {
    ScriptedConnection con;
    con.bytes(c.input);
    char guarded[8];
    std::memset(guarded, '#', sizeof(guarded));

    EXPECT_EQ(readTextLine(&con, guarded, c.size, 10), c.result) << c.size << " " << c.input;
    EXPECT_STREQ(guarded, c.text) << c.size << " " << c.input;
    // The guard bytes from c.size on must keep their fill; the largest size is 3 of 8.
    for (size_t i = c.size; i < sizeof(guarded); ++i) {
      EXPECT_EQ(guarded[i], '#') << "byte " << i << " written with size " << c.size;
    }
  }
}

TEST(ReadTextLine, ZeroSizeReadsAndWritesNothing)
{
  ScriptedConnection con;
  con.bytes("A\n");
  char guard = '#';
  EXPECT_EQ(readTextLine(&con, &guard, 0, 10), -1);
  EXPECT_EQ(guard, '#');
  EXPECT_TRUE(con.timeouts.empty());
  EXPECT_EQ(readTextLine(nullptr, &guard, 1, 10), -1);
}

TEST(ReadTextLine, SilenceOrFailureEndsTheLine)
{
  // With no byte before the silence or failure the result is -1, which tells it from an empty
  // line's 0.
  struct Case { const char* bytes; bool fail; int result; const char* text; };
  const Case cases[] = {
    {"AB", false, 2, "AB"},  // a partial line is returned after one time-out
    {"", false, -1, ""},
    {"AB", true, 2, "AB"},
    {"", true, -1, ""},
  };
  for (const Case& c : cases) {
    ScriptedConnection con;
    con.bytes(c.bytes);
    if (c.fail) {
      con.failure();
    } else {
      con.silence();
    }
    con.bytes("CD\n");
    char buffer[16];
    EXPECT_EQ(readTextLine(&con, buffer, sizeof(buffer), 50), c.result) << c.bytes << c.fail;
    EXPECT_STREQ(buffer, c.text);
    // The read stops at the silence: what comes later is left for the next line.
    EXPECT_EQ(readTextLine(&con, buffer, sizeof(buffer), 50), 2);
    EXPECT_STREQ(buffer, "CD");
  }
}

TEST(DrainInput, ReadsUntilSilenceWithTheByteTimeoutWhenGiven)
{
  ScriptedConnection idle;
  EXPECT_EQ(drainInput(&idle, 100, 0), 0);
  EXPECT_EQ(idle.timeouts, std::vector<int>({100}));

  ScriptedConnection busy;
  busy.bytes("xyz");
  busy.silence();
  busy.bytes("later");
  EXPECT_EQ(drainInput(&busy, 100, 5), 0);
  // Three bytes and the silence make four reads, the first also with the byte time-out; the five
  // bytes of "later" remain.
  EXPECT_EQ(busy.timeouts, std::vector<int>({5, 5, 5, 5}));
  EXPECT_EQ(busy.script.size(), 5u);

  ScriptedConnection negative;
  negative.bytes("x");
  EXPECT_EQ(drainInput(&negative, 30, -1), 0);
  // A negative byte time-out falls back to the first one, 30, for both reads.
  EXPECT_EQ(negative.timeouts, std::vector<int>({30, 30}));
}

TEST(DrainInput, ReturnsTheFailureOfTheLastRead)
{
  ScriptedConnection con;
  con.bytes("ab");
  con.failure();
  EXPECT_EQ(drainInput(&con, 10, 10), -1);
  EXPECT_EQ(con.timeouts.size(), 3u);
}
