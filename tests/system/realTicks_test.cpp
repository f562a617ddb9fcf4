/*
 * Checks that realTicks begins at zero, does not step back and counts in milliseconds.
 */
#include "system/realTicks.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

TEST(RealTicks, StartsAtZeroAndFollowsASteadyClock)
{
  EXPECT_EQ(tolm::realTicks(), 0);

  const auto start = std::chrono::steady_clock::now();
  int last = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(30)) {
    const int now = tolm::realTicks();
    ASSERT_GE(now, last);
    last = now;
  }

  const int before = tolm::realTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int after = tolm::realTicks();
  // Leaves one millisecond of slack below the sleep; the upper limit tolerates a busy machine but
  // exposes a finer unit.
  EXPECT_GE(after - before, 49);
  EXPECT_LT(after - before, 2000);
}
