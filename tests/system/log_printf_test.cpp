#include "system/log_printf.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
  EXPECT_EQ(logPrintf("port %d: %s\n", 5, "busy"), 13);
  EXPECT_EQ(logPrintf("no line end"), 11);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "port 5: busy\nno line end");
  // Flushed after each message: readable while the log stays open.
  EXPECT_EQ(readFile("error_log.txt"), "port 5: busy\nno line end");
}

TEST(LogPrintf, LongMessagesAreWrittenWhole)
{
  tolm_test::TempDir dir;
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

  std::filesystem::create_directory("missing");
  testing::internal::CaptureStderr();
  EXPECT_EQ(logPrintf("kept %d\n", 2), 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kept 2\n");
  EXPECT_EQ(readFile("missing/log.txt"), "kept 2\n");
}

TEST(LogPrintf, ADirectoryAsLogFileGivesMinusOne)
{
  tolm_test::TempDir dir;
  std::filesystem::create_directory("error_log.txt");
  testing::internal::CaptureStderr();
  EXPECT_EQ(logPrintf("nowhere\n"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
