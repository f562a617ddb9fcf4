#ifndef TOLM_COLOR_H
#define TOLM_COLOR_H

// The colour of a drawable body: red, green, blue and opacity, each from 0 to 1. Copied into
// each body's ModelEntry, so callers may pass temporaries.

namespace tolm
{
  struct Color
  {
    float r;
    float g;
    float b;
    float a;
  };
}

#endif
