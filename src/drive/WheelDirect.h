#ifndef TOLM_WHEEL_DIRECT_H
#define TOLM_WHEEL_DIRECT_H

namespace tolm
{
  // Direct wheel velocities; false for a wheel the drive does not have.
  class WheelDirect
  {
  public:
    virtual ~WheelDirect() {}
    virtual bool setWheelVelocity(unsigned wheel_id, int velocity) = 0;
  };
}

#endif
