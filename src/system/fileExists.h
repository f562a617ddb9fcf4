#ifndef TOLM_FILE_EXISTS_H
#define TOLM_FILE_EXISTS_H

namespace tolm
{
  // True when the path exists, file or directory.
  bool fileExists(const char* path);
}

#endif
