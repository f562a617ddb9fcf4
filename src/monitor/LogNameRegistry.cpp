/*
 * Numbers log names from one process-wide table, created on first use, that remembers the last
 * count per base.
 */
#include "monitor/LogNameRegistry.h"

#include <cstdio>
#include <map>

namespace tolm
{
  struct LogNameRegistry::pImpl
  {
    std::map<std::string, int> last_count;
  };

  LogNameRegistry::LogNameRegistry() : pimpl(new pImpl) {}

  LogNameRegistry::~LogNameRegistry() {}

  LogNameRegistry* LogNameRegistry::object()
  {
    static LogNameRegistry registry;
    return &registry;
  }

  std::string LogNameRegistry::nextName(const char* base)
  {
    const std::string key = base ? base : "";
    auto it = pimpl->last_count.find(key);
    // The third call for "a" finds 1 stored and gives "a_2.log".
    const int count = (it == pimpl->last_count.end()) ? 0 : it->second + 1;
    pimpl->last_count[key] = count;

    // Fits the underscore, a 32-bit int's at most 11 characters and the terminator.
    char number[16];
    std::snprintf(number, sizeof(number), "_%d", count);
    return key + number + ".log";
  }
}
