#ifndef TOLM_DEVICE_H
#define TOLM_DEVICE_H

// A simulated device that the scheduler runs: execute() when due, then again interval() ms later.
// execute and interval run on the worker with the simulation lock held.

#include "geometry/Coordinate.h"

namespace tolm
{
  class Device : public Coordinate
  {
  public:
    virtual ~Device();

    virtual void setParameter(const char* key, const char* value) = 0;
    virtual void activate() = 0;
    virtual void execute() = 0;
    // At least 1.
    virtual int interval() = 0;
  };
}

#endif
