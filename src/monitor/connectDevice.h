#ifndef TOLM_CONNECT_DEVICE_H
#define TOLM_CONNECT_DEVICE_H

// Connects a driver and, when that fails, prints the driver's own prefix and its error text on
// standard output, so a robot program needs one line per device. Baud rates in bit/s.

#include "geometry/Point.h"

namespace tolm
{
  class TuvakDrive;
  class UrgDevice;
  class mTuvakDrive;
  class mUrgDevice;

  bool connectDevice(TuvakDrive& device, const char* device_path, long32 baudrate);
  bool connectDevice(UrgDevice& device, const char* device_path, long32 baudrate);
  bool connectDevice(mTuvakDrive& device, const char* device_path, long32 baudrate);
  bool connectDevice(mUrgDevice& device, const char* device_path, long32 baudrate);
}

#endif
