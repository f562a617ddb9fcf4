#include "monitor/MonitorModeManager.h"

namespace tolm
{
  struct MonitorModeManager::pImpl
  {
    int mode = None;
  };

  MonitorModeManager::MonitorModeManager() : pimpl(new pImpl)
  {
  }

  MonitorModeManager::~MonitorModeManager()
  {
  }

  MonitorModeManager* MonitorModeManager::object()
  {
    // Created on first use, destroyed at exit with the other process-wide objects.
    static MonitorModeManager manager;
    return &manager;
  }

  void MonitorModeManager::setMode(int mode)
  {
    // The first non-zero value wins; the mode is recorded once before any reader starts.
    if (pimpl->mode == None) {
      pimpl->mode = mode;
    }
  }

  int MonitorModeManager::mode() const
  {
    return pimpl->mode;
  }
}
