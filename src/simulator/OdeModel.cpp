#include "simulator/OdeModel.h"

namespace tolm
{
  // Out of line so that the vtable has one home.
  OdeModel::~OdeModel()
  {
  }
}
