/*
 * Checks that the run mode is held by one process-wide object and that the first mode other than
 * None sticks.
 */
#include "monitor/MonitorModeManager.h"

#include <gtest/gtest.h>

using tolm::MonitorModeManager;

TEST(MonitorModeManager, IsOneInstanceStartingAtNone)
{
  MonitorModeManager* manager = MonitorModeManager::object();
  EXPECT_EQ(manager, MonitorModeManager::object());
  EXPECT_EQ(manager->mode(), tolm::None);
}

TEST(MonitorModeManager, FirstNonZeroModeWins)
{
  MonitorModeManager* manager = MonitorModeManager::object();
  manager->setMode(tolm::Recording);
  manager->setMode(tolm::Simulation);
  EXPECT_EQ(manager->mode(), tolm::Recording);
  manager->setMode(tolm::None);
  EXPECT_EQ(manager->mode(), tolm::Recording);
}

// Needs a process in which no mode has been set yet, since a Recording left by the test above
// would still be there.
TEST(MonitorModeManager, SettingNoneLeavesTheModeOpen)
{
  MonitorModeManager* manager = MonitorModeManager::object();
  manager->setMode(tolm::None);
  EXPECT_EQ(manager->mode(), tolm::None);
  manager->setMode(tolm::Playback);
  EXPECT_EQ(MonitorModeManager::object()->mode(), tolm::Playback);
}
