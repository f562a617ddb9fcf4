#ifndef TOLM_TEST_OUTPUT_CAPTURE_H
#define TOLM_TEST_OUTPUT_CAPTURE_H

// Sends standard output or standard error to a file for a scope, at the descriptor level, so
// that C stdio, iostreams and perror all land there; text() reads what was written so far.

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tolm_test
{
  inline std::string fileText(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  class OutputCapture
  {
  public:
    // fd 1 (standard output) or 2 (standard error).
    OutputCapture(int fd, const std::string& path) : fd_(fd), path_(path)
    {
      std::fflush(nullptr);
      saved_ = ::dup(fd);
      const int file = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      if (file >= 0) {
        ::dup2(file, fd);
        ::close(file);
      }
    }

    ~OutputCapture() { restore(); }

    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    void restore()
    {
      if (saved_ < 0) {
        return;
      }
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }

    std::string text()
    {
      std::fflush(nullptr);
      return fileText(path_);
    }

  private:
    int fd_;
    std::string path_;
    int saved_ = -1;
  };
}

#endif
