#ifndef TOLM_TEST_TEMP_DIR_H
#define TOLM_TEST_TEMP_DIR_H

// Runs a test inside a fresh temporary working directory, so that the files the system writes
// there ("error_log.txt", device logs, "simulation_only.txt") never meet another test's.

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace tolm_test
{
  class TempDir
  {
  public:
    TempDir()
    {
      char pattern[] = "/tmp/tolm_test_XXXXXX";
      const char* made = mkdtemp(pattern);
      EXPECT_NE(made, nullptr);
      path_ = made ? made : "/tmp";
      old_ = std::filesystem::current_path();
      std::filesystem::current_path(path_);
    }
    ~TempDir()
    {
      std::error_code ec;
      std::filesystem::current_path(old_, ec);
      if (!std::getenv("TOLM_KEEP_TEST_DIRS")) {
        std::filesystem::remove_all(path_, ec);
      }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    std::filesystem::path old_;
  };
}

#endif
