/*
 * Gives four driver types the same connect step by forwarding each overload to one template, which
 * tries the connection once, prints nothing on success and one line on failure.
 */
#include "monitor/connectDevice.h"

#include <cstdio>
#include "drive/TuvakDrive.h"
#include "drive/mTuvakDrive.h"
#include "range_finder/UrgDevice.h"
#include "range_finder/mUrgDevice.h"

namespace tolm
{
  namespace
  {
    template <class Device>
    bool connectAndReport(Device& device, const char* prefix, const char* device_path,
                          long32 baudrate)
    {
      if (device.connect(device_path, baudrate)) {
        return true;
      }
      // A null text is printed as an empty string, since passing a null pointer to %s is
      // undefined.
      const char* text = device.what();
      std::printf("%s%s\n", prefix, text ? text : "");
      // Flushed so that the message is not held back while standard output is buffered.
      std::fflush(stdout);
      return false;
    }
  }

  bool connectDevice(TuvakDrive& device, const char* device_path, long32 baudrate)
  {
    return connectAndReport(device, "TuvakDrive::connect: ", device_path, baudrate);
  }

  bool connectDevice(UrgDevice& device, const char* device_path, long32 baudrate)
  {
    return connectAndReport(device, "urgDevice::connect: ", device_path, baudrate);
  }

  bool connectDevice(mTuvakDrive& device, const char* device_path, long32 baudrate)
  {
    return connectAndReport(device, "mTuvakDrive::connect: ", device_path, baudrate);
  }

  bool connectDevice(mUrgDevice& device, const char* device_path, long32 baudrate)
  {
    return connectAndReport(device, "murgDevice::connect: ", device_path, baudrate);
  }
}
