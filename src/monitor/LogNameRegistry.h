#ifndef TOLM_LOG_NAME_REGISTRY_H
#define TOLM_LOG_NAME_REGISTRY_H

// Hands out the device log file names: base + "_" + count + ".log", the count starting at 0 for
// each base. Recording and Playback pair an object with its file only by this order of creation.

#include <memory>
#include <string>

namespace tolm
{
  class LogNameRegistry
  {
  public:
    static LogNameRegistry* object();
    ~LogNameRegistry();

    std::string nextName(const char* base);

  private:
    LogNameRegistry();
    LogNameRegistry(const LogNameRegistry&) = delete;
    LogNameRegistry& operator=(const LogNameRegistry&) = delete;
    struct pImpl;
    std::unique_ptr<pImpl> pimpl;
  };
}

#endif
