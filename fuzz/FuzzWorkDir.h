#ifndef TOLM_FUZZ_WORK_DIR_H
#define TOLM_FUZZ_WORK_DIR_H

// Puts a fuzz target into a private scratch folder for the files it writes (device logs,
// path files, the diagnostic log), removed with its contents at exit.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <dirent.h>
#include <unistd.h>
#include "system/log_printf.h"

namespace tolm_fuzz
{
  inline std::string& scratchDir()
  {
    static std::string* dir = new std::string;
    return *dir;
  }

  inline void removeScratchDir()
  {
    const std::string& dir = scratchDir();
    if (dir.empty()) {
      return;
    }
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
          std::remove((dir + "/" + name).c_str());
        }
      }
      closedir(d);
    }
    rmdir(dir.c_str());
  }

  // The checksum and mismatch diagnostics of millions of inputs would only fill a disk.
  inline void enterScratchDir()
  {
    if (!scratchDir().empty()) {
      return;
    }
    char pattern[] = "/tmp/tolm_fuzz_XXXXXX";
    if (!mkdtemp(pattern) || chdir(pattern) != 0) {
      std::perror("tolm fuzz: scratch folder");
      std::abort();
    }
    scratchDir() = pattern;
    tolm::setLogFile("/dev/null");
    std::atexit(removeScratchDir);
  }

  inline void writeFile(const char* name, const std::uint8_t* data, size_t size)
  {
    std::FILE* f = std::fopen(name, "wb");
    if (!f) {
      std::perror(name);
      std::abort();
    }
    if (size > 0 && std::fwrite(data, 1, size, f) != size) {
      std::perror(name);
      std::abort();
    }
    std::fclose(f);
  }
}

#endif
