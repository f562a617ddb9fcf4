#ifndef TOLM_FIRMWARE_MATH_H
#define TOLM_FIRMWARE_MATH_H

// The drive controller firmware's integer arithmetic: sine and cosine from a quarter-wave table,
// the difference of two headings, a table arctangent and a fast approximate square root.
// Angles count 1/65536 of a turn, counterclockwise; trigonometric values have 32768 = 1.0.
// Results are bit-exact with the controller's, rounding included: hosts read them back.

#include <cstdint>

namespace tolm
{
  // Sine of the angle taken modulo 65536, in -32768..32768.
  int fixedSin(int angle);
  // -fixedSin((angle - 16384) mod 65536).
  int fixedCos(int angle);
  // a - b brought into -32768..32767.
  int fixedAngleDifference(int a, int b);
  // Direction of (x, y) in 0..65536; 65536 is not folded to 0 (callers keep the low 16 bits).
  int fixedAtan2(int y, int x);
  // The tangent-table lookup behind fixedAtan2: offset + A for offset >= 0, |offset| - A else,
  // A being 32 times the table index of |num / den|.
  int atanOfRatio(int num, int den, int offset);
  // Approximate square root; loses precision for small inputs (sqrt(4) is 1).
  int fixedSqrt(std::uint32_t value);
}

#endif
