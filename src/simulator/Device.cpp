#include "simulator/Device.h"

namespace tolm
{
  // Out of line so that the vtable has one home; leaving the frame tree is Coordinate's work.
  Device::~Device()
  {
  }
}
