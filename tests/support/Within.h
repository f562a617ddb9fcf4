#ifndef TOLM_TEST_WITHIN_H
#define TOLM_TEST_WITHIN_H

// Polls a condition every millisecond for at most msec; true once it holds.

#include <chrono>
#include <thread>

namespace tolm_test
{
  template <class Predicate>
  bool within(int msec, Predicate done)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
}

#endif
