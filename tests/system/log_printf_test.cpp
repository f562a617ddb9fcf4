/*
 * Checks the contract of logPrintf and setLogFile: what reaches standard error, what lands in the
 * log file, and what is returned. Tests use bare file names inside a temporary folder, capture
 * standard error, log, then read the file back. Which file is the log is state shared by the whole
 * process and fixed by the first successful opening, so the expectations hold only if a test
 * starts in a process that has not logged yet. Two tests go further and start other processes: one
 * runs the real executable in a folder without write permission, the other races threads in a
 * fresh child per round.
 */
#include "system/log_printf.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include "ChildProcess.h"
#include "ExecutableRun.h"
#include "TempDir.h"

using tolm::logPrintf;
using tolm::setLogFile;

namespace
{
  // A file that cannot be opened reads as an empty string, just like an empty file, so tests that
  // need a file to be absent ask std::filesystem::exists instead.
  std::string readFile(const std::string& name)
  {
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void writeFile(const std::string& name, const std::string& text)
  {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the caller goes on.
    std::ofstream(name, std::ios::binary) << text;
  }
}

TEST(LogPrintf, ARunThatLogsNothingLeavesTheOldLog)
{
  tolm_test::TempDir dir;
  writeFile("error_log.txt", "old run\n");
  // Naming the log must neither create nor truncate it; that waits for the first message.
  setLogFile("error_log.txt");
  EXPECT_EQ(readFile("error_log.txt"), "old run\n");
}

TEST(LogPrintf, FirstMessageTruncatesAndLaterOnesAppend)
{
  tolm_test::TempDir dir;
  writeFile("error_log.txt", "an earlier run left this here\n");

  testing::internal::CaptureStderr();
  // The return value is the number of characters written: "port 5: busy" is 12, and the line end
  // makes 13.
  EXPECT_EQ(logPrintf("port %d: %s\n", 5, "busy"), 13);
  EXPECT_EQ(logPrintf("no line end"), 11);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "port 5: busy\nno line end");
  // Flushed after each message: readable while the log stays open.
  EXPECT_EQ(readFile("error_log.txt"), "port 5: busy\nno line end");
}

TEST(LogPrintf, LongMessagesAreWrittenWhole)
{
  tolm_test::TempDir dir;
  // Long enough that a formatter with a modest fixed buffer would cut the text and fail all three
  // checks.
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

// Without a log file the message still reaches standard error: a lost message looks like success.
TEST(LogPrintf, UnopenableFileGivesMinusOneButStillPrintsAndIsTriedAgain)
{
  tolm_test::TempDir dir;
  setLogFile("missing/log.txt");

  testing::internal::CaptureStderr();
  EXPECT_EQ(logPrintf("lost %d\n", 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "lost 1\n");

  // Once the folder exists the same path can be opened. setLogFile is not called again, so the
  // failed attempt must have kept the name.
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
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "nowhere\n");
}

namespace
{
  struct FailingScript
  {
    // Becomes the end of the test's name, so it must be unique among the values and hold only
    // letters, digits and underscores.
    const char* name;
    const char* script;
    // What standard error must show of the script's error.
    const char* shown;
  };

  // GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
  // FailingScript. Without it, failures would show the struct's raw bytes.
  void PrintTo(const FailingScript& c, std::ostream* os)
  {
    *os << c.name;
  }

  class ReadOnlyFolder : public ::testing::TestWithParam<FailingScript>
  {
  };
}

// The settings script's errors go through the log. A window run in a folder where
// "error_log.txt" cannot be created still shows them on standard error.
TEST_P(ReadOnlyFolder, StillShowsTheSettingsScriptsError)
{
  const FailingScript& c = GetParam();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    GTEST_SKIP() << "no DISPLAY: the window run needs an X server (e.g. Xvfb)";
  }
  tolm_test::TempDir dir;
  std::map<std::string, std::string> env = tolm_test::windowRunEnvironment(dir.path());
  env["TOLM_EXIT_AT_END"] = "1";
  writeFile("simulation_settings.lua", c.script);
  // Both captures go into the home subfolder, because the folder itself loses its write permission
  // below and new files could not be created there.
  const std::string out = dir.file("home/child_stdout.txt");
  const std::string err = dir.file("home/child_stderr.txt");
  namespace fs = std::filesystem;
  fs::permissions(dir.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Root writes into a read-only folder unless it gives up overriding the folder's permissions.
  std::string executable = TOLM_EXECUTABLE;
  std::vector<std::string> args = {"-s"};
  if (geteuid() == 0) {
    // The executable's path has to be copied into the arguments before the next line replaces it
    // with setpriv, which then starts it with "-s".
    args = {"--bounding-set=-dac_override", executable, "-s"};
    executable = "/usr/bin/setpriv";
  }
  const tolm_test::ExecutableResult r = tolm_test::runExecutable(executable, args, env, 60, out, err);
  // Restored before any ASSERT can leave the test, since the folder's entries cannot be deleted by
  // an ordinary user without write permission.
  fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::add);

  ASSERT_TRUE(r.started);
  ASSERT_FALSE(r.timedOut) << r.err;
  EXPECT_FALSE(fs::exists("error_log.txt"));
  EXPECT_NE(r.err.find("simulation.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    LogPrintf, ReadOnlyFolder,
    ::testing::Values(
        FailingScript{"unknown_function", "noSuchFunction()\n", "attempt to call global 'noSuchFunction'"},
        FailingScript{"syntax_error", "x = = 1\n", "simulation_settings.lua:1: unexpected symbol"}),
    [](const ::testing::TestParamInfo<FailingScript>& info) { return std::string(info.param.name); });

// The scheduler's worker and the program thread may both log first. The log is opened once:
// a second opening would truncate the file again and write over the first one's message.
TEST(LogPrintf, ThreadsLoggingFirstAtOnceOpenTheLogOnce)
{
  tolm_test::TempDir dir;
  const int threads = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "first_" + std::to_string(round) + ".txt";
    // Each round in a fresh process: the log is opened once per process.
    const int code = tolm_test::runInChild(
        [&]() {
          if (!std::freopen("/dev/null", "w", stderr)) {
            return 2;
          }
          setLogFile(name.c_str());
          std::atomic<bool> go{false};
          std::vector<std::thread> started;
          for (int i = 0; i < threads; ++i) {
            // The index is captured by value because the loop changes it while the threads run;
            // the flag can be a reference because it outlives the joins.
            started.emplace_back([&go, i]() {
              while (!go) {
              }
              logPrintf("thread %d\n", i);
            });
          }
          // Released only after all threads exist, so that their first calls overlap as closely as
          // possible.
          go = true;
          for (std::thread& t : started) {
            t.join();
          }
          return 0;
        },
        10000);
    ASSERT_EQ(code, 0);
    const std::string text = readFile(name);
    // Eight messages of 9 characters give 72; a lost or doubled message changes the size. This
    // needs one-digit indexes, so at most 10 threads.
    EXPECT_EQ(text.size(), static_cast<size_t>(threads) * std::string("thread 0\n").size()) << text;
    for (int i = 0; i < threads; ++i) {
      EXPECT_NE(text.find("thread " + std::to_string(i) + "\n"), std::string::npos) << text;
    }
  }
}
