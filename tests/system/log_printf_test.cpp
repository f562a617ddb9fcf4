/*
 * Checks what logPrintf returns and what reaches stderr and the log file, from the first message
 * that opens the log to several threads racing for that opening. The log is opened once per
 * process, so a test here needs a process in which nothing has been logged yet. Relative file
 * names and a TempDir go together: the tests create, read and look for the log by bare name.
 */
#include "system/log_printf.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "ChildProcess.h"
#include "TempDir.h"

using tolm::logPrintf;
using tolm::setLogFile;

namespace
{
  std::string readFile(const std::string& name)
  {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void writeFile(const std::string& name, const std::string& text)
  {
    std::ofstream(name, std::ios::binary) << text;
  }
}

TEST(LogPrintf, ARunThatLogsNothingLeavesTheOldLog)
{
  tolm_test::TempDir dir;
  writeFile("error_log.txt", "old run\n");
  setLogFile("error_log.txt");
  EXPECT_EQ(readFile("error_log.txt"), "old run\n");
}

TEST(LogPrintf, FirstMessageTruncatesAndLaterOnesAppend)
{
  tolm_test::TempDir dir;
  writeFile("error_log.txt", "an earlier run left this here\n");

  testing::internal::CaptureStderr();
  // The result counts the bytes written, line end included: "port 5: busy" is 12 characters, and
  // the newline makes 13.
  EXPECT_EQ(logPrintf("port %d: %s\n", 5, "busy"), 13);
  EXPECT_EQ(logPrintf("no line end"), 11);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "port 5: busy\nno line end");
  // Flushed after each message: readable while the log stays open.
  EXPECT_EQ(readFile("error_log.txt"), "port 5: busy\nno line end");
}

TEST(LogPrintf, LongMessagesAreWrittenWhole)
{
  tolm_test::TempDir dir;
  // Long enough to outgrow a modest fixed buffer; a cut would show in the result, on stderr and in
  // the file.
  const std::string text(10000, 'x');
  testing::internal::CaptureStderr();
  EXPECT_EQ(logPrintf("%s", text.c_str()), 10000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), text);
  EXPECT_EQ(readFile("error_log.txt"), text);
}

TEST(LogPrintf, SetLogFileCountsOnlyBeforeTheFirstMessage)
{
  tolm_test::TempDir dir;
  setLogFile("first.txt");
  testing::internal::CaptureStderr();
  logPrintf("one\n");
  setLogFile("second.txt");
  logPrintf("two\n");
  testing::internal::GetCapturedStderr();

  // The first message fixed the file, so the second one lands there too and neither the later name
  // nor the default name is created.
  EXPECT_EQ(readFile("first.txt"), "one\ntwo\n");
  EXPECT_FALSE(std::filesystem::exists("second.txt"));
  EXPECT_FALSE(std::filesystem::exists("error_log.txt"));
}

TEST(LogPrintf, UnopenableFileGivesMinusOneSilentlyAndIsTriedAgain)
{
  tolm_test::TempDir dir;
  setLogFile("missing/log.txt");

  testing::internal::CaptureStderr();
  EXPECT_EQ(logPrintf("lost %d\n", 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // With the directory in place the next call opens the file. The failed message is not kept for
  // later: only "kept 2" and its newline, 7 bytes, arrive.
  std::filesystem::create_directory("missing");
  testing::internal::CaptureStderr();
  EXPECT_EQ(logPrintf("kept %d\n", 2), 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kept 2\n");
  EXPECT_EQ(readFile("missing/log.txt"), "kept 2\n");
}

TEST(LogPrintf, ADirectoryAsLogFileGivesMinusOne)
{
  tolm_test::TempDir dir;
  // A directory occupies the default log name, so opening it for writing fails although the path
  // exists.
  std::filesystem::create_directory("error_log.txt");
  testing::internal::CaptureStderr();
  EXPECT_EQ(logPrintf("nowhere\n"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The scheduler's worker and the program thread may both log first. The log is opened once:
// a second opening would truncate the file again and write over the first one's message.
TEST(LogPrintf, ThreadsLoggingFirstAtOnceOpenTheLogOnce)
{
  tolm_test::TempDir dir;
  const int threads = 8;
  // Whether two openings collide depends on timing, so one round proves little; twenty give a race
  // more chances to show.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "first_" + std::to_string(round) + ".txt";
    // Each round in a fresh process: the log is opened once per process.
    const int code = tolm_test::runInChild(
        [&]() {
          // Keeps the threads' messages out of the test output. A failure here returns 2, which
          // the check for 0 reports.
          if (!std::freopen("/dev/null", "w", stderr)) {
            return 2;
          }
          setLogFile(name.c_str());
          std::atomic<bool> go{false};
          std::vector<std::thread> started;
          for (int i = 0; i < threads; ++i) {
            started.emplace_back([&go, i]() {
              // The threads spin until all of them exist. Without this gate the first could open
              // the log before the last was even created.
              while (!go) {
              }
              logPrintf("thread %d\n", i);
            });
          }
          go = true;
          for (std::thread& t : started) {
            t.join();
          }
          return 0;
        },
        10000);
    ASSERT_EQ(code, 0);
    const std::string text = readFile(name);
    // Eight messages of 9 bytes make 72; single-digit thread numbers keep the lengths equal. The
    // size catches lost or extra bytes, the search below a message that was overwritten.
    EXPECT_EQ(text.size(), static_cast<size_t>(threads) * std::string("thread 0\n").size()) << text;
    for (int i = 0; i < threads; ++i) {
      EXPECT_NE(text.find("thread " + std::to_string(i) + "\n"), std::string::npos) << text;
    }
  }
}
