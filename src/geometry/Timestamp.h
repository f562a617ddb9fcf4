#ifndef TOLM_TIMESTAMP_H
#define TOLM_TIMESTAMP_H

#include "geometry/Point.h"

namespace tolm
{
  // A device clock in milliseconds.
  class Timestamp
  {
  public:
    virtual ~Timestamp() {}
    virtual long32 timestamp() = 0;
  };
}

#endif
