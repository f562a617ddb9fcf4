#ifndef TOLM_SCIP_PARAMETERS_H
#define TOLM_SCIP_PARAMETERS_H

// The sensor's own description as its PP reply gives it: model text, valid distance range in
// millimetres, steps per full turn, the measurable and the front step, and the motor speed in
// turns per minute. A plain value, copied freely.

#include <string>
#include "geometry/Point.h"

namespace tolm
{
  struct ScipParameters
  {
    std::string model;   // MODL without label, ";" and check character
    long32 dmin = 0;     // smallest valid distance, mm
    long32 dmax = 0;     // largest valid distance, mm
    int ares = 0;        // steps per full turn
    int amin = 0;        // first measurable step
    int amax = 0;        // last measurable step
    int afrt = 0;        // step straight ahead
    int scan = 600;      // turns per minute; 600 until a sensor says otherwise (100 ms per scan)
  };
}

#endif
