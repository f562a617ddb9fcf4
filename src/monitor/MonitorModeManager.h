#ifndef TOLM_MONITOR_MODE_MANAGER_H
#define TOLM_MONITOR_MODE_MANAGER_H

// The process-wide run mode. Only the first non-zero value set is kept; everyone else reads it.

#include <memory>

namespace tolm
{
  enum RunMode {
    None = 0,
    Recording = 1,
    Monitoring = 2,
    Playback = 3,
    Simulation = 4,
  };

  class MonitorModeManager
  {
  public:
    static MonitorModeManager* object();
    ~MonitorModeManager();

    void setMode(int mode);
    int mode() const;

  private:
    MonitorModeManager();
    MonitorModeManager(const MonitorModeManager&) = delete;
    MonitorModeManager& operator=(const MonitorModeManager&) = delete;
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
