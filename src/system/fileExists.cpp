/*
 * Probes a path with access; null or a dangling link gives false.
 */
#include "system/fileExists.h"

#include <unistd.h>

namespace tolm
{
  bool fileExists(const char* path)
  {
    return path && access(path, F_OK) == 0;
  }
}
