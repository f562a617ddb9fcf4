/*
 * Checks that one shared registry numbers log names separately for each base; counts last as long
 * as the process, so each test needs bases of its own.
 */
#include "monitor/LogNameRegistry.h"

#include <gtest/gtest.h>

using tolm::LogNameRegistry;

TEST(LogNameRegistry, CountsEachBaseFromZero)
{
  LogNameRegistry* names = LogNameRegistry::object();
  EXPECT_EQ(names, LogNameRegistry::object());
  EXPECT_EQ(names->nextName("mConnection"), "mConnection_0.log");
  EXPECT_EQ(names->nextName("mTicks"), "mTicks_0.log");
  EXPECT_EQ(names->nextName("mConnection"), "mConnection_1.log");
  EXPECT_EQ(names->nextName("mUrgDevice"), "mUrgDevice_0.log");
  EXPECT_EQ(names->nextName("mConnection"), "mConnection_2.log");
  EXPECT_EQ(names->nextName("mTicks"), "mTicks_1.log");
}

TEST(LogNameRegistry, CountsBeyondOneDigit)
{
  LogNameRegistry* names = LogNameRegistry::object();
  // These calls take the numbers 0 to 9, leaving 10 for the check.
  for (int i = 0; i < 10; ++i) {
    names->nextName("mTuvakDrive");
  }
  EXPECT_EQ(names->nextName("mTuvakDrive"), "mTuvakDrive_10.log");
}
