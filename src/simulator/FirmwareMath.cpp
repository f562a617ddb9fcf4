#include "simulator/FirmwareMath.h"

#include <cmath>
#include <cstdlib>

namespace tolm
{
  namespace
  {
    const double Pi = 3.141592653589793;
    const int SineEntries = 16385;   // a quarter turn, both ends included
    const int TangentEntries = 257;  // 0 to 45 degrees in steps of 32/65536 turn

    // The controller's constant tables, generated once by the rule they were burnt in with.
    struct Tables
    {
      std::uint16_t sine[SineEntries];
      std::int16_t tangent[TangentEntries];

      Tables()
      {
        for (int i = 0; i < SineEntries; ++i) {
          sine[i] = static_cast<std::uint16_t>(std::lround(32768.0 * std::sin(i * 2.0 * Pi / 65536.0)));
        }
        for (int i = 0; i < TangentEntries; ++i) {
          tangent[i] = static_cast<std::int16_t>(std::lround(8192.0 * std::tan(i * Pi / 1024.0)));
        }
      }
    };

    const Tables& tables()
    {
      static const Tables instance;
      return instance;
    }

    // Two's-complement wrap of a wider intermediate, as the controller's 32-bit registers do.
    std::int32_t wrap32(long long value)
    {
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
  }

  int fixedSin(int angle)
  {
    const std::uint16_t* table = tables().sine;
    const int a = static_cast<int>(static_cast<std::uint32_t>(angle) & 0xFFFFu);
    if (a <= 16384) {
      return table[a];
    }
    if (a <= 32768) {
      return table[32768 - a];
    }
    if (a <= 49152) {
      return -table[a - 32768];
    }
    return -table[65536 - a];
  }

  int fixedCos(int angle)
  {
    const std::uint32_t shifted = (static_cast<std::uint32_t>(angle) - 16384u) & 0xFFFFu;
    return -fixedSin(static_cast<int>(shifted));
  }

  int fixedAngleDifference(int a, int b)
  {
    // The same result as adding or subtracting whole turns one at a time, without the loop.
    const long long d = static_cast<long long>(a) - b;
    long long r = (d + 32768) % 65536;
    if (r < 0) {
      r += 65536;
    }
    return static_cast<int>(r - 32768);
  }

  int atanOfRatio(int num, int den, int offset)
  {
    int index = 0;
    if (den != 0) {
      const std::int32_t product = wrap32(static_cast<long long>(num) * 8192);
      const std::int32_t quotient = wrap32(static_cast<long long>(product) / den);
      int r = static_cast<std::int16_t>(quotient);
      if (r < 0) {
        r = -r;
      }
      const std::int16_t* table = tables().tangent;
      int lo = 0;
      int hi = 256;
      int previous = 0;
      int mid = 0;
      for (;;) {
        mid = (lo + hi) / 2;
        if (table[mid] > r) {
          hi = mid;
        } else {
          lo = mid;
        }
        if (mid == previous) {
          break;
        }
        previous = mid;
      }
      index = mid;
    }
    const int a = 32 * index;
    return offset >= 0 ? offset + a : std::abs(offset) - a;
  }

  int fixedAtan2(int y, int x)
  {
    // Octants chosen so that the ratio looked up never exceeds 1 in magnitude. The comparisons
    // are made in 64 bits so that -x and -y of the most negative int stay meaningful.
    const long long ly = y;
    const long long lx = x;
    if (y >= 0) {
      if (x >= 0) {
        return lx >= ly ? atanOfRatio(y, x, 0) : atanOfRatio(x, y, -16384);
      }
      return -lx > ly ? atanOfRatio(y, x, -32768) : atanOfRatio(x, y, 16384);
    }
    if (x < 0) {
      return -lx >= -ly ? atanOfRatio(y, x, 32768) : atanOfRatio(x, y, -49152);
    }
    return -ly >= lx ? atanOfRatio(x, y, 49152) : atanOfRatio(y, x, -65536);
  }

  int fixedSqrt(std::uint32_t x)
  {
    if (x <= 1) {
      return static_cast<int>(x);
    }
    // Normalise so that bit 31 is set, counting the doublings.
    std::uint32_t m = x;
    int k = 0;
    while (static_cast<std::int32_t>(m) > 0) {
      m <<= 1;
      ++k;
    }
    // Series of sqrt(1 - t) with t = u / 65536.
    const std::uint32_t u = 0xFFFFu - (m >> 16);
    const std::uint32_t t1 = u >> 1;
    const std::uint32_t t2 = (t1 * u) >> 18;
    const std::uint32_t t3 = (t2 * u) >> 17;
    const std::uint32_t t4 = (t3 * u) >> 16;
    const std::uint32_t t5 = ((5u * t4) << 13) >> 16;
    const std::uint32_t t6 = (((u * t5) >> 16) * 0xB333u) >> 16;
    std::uint32_t s = ~(t1 + t2 + t3 + t5 + t6) & 0xFFFFu;
    // One Newton step; the error term is signed.
    const std::int32_t error = static_cast<std::int32_t>(m - s * s);
    s = (s + static_cast<std::uint32_t>(error >> 17)) & 0xFFFFu;
    if (k % 2 != 0) {
      s >>= (k >> 1);
      return static_cast<int>((s * 0xB505u + 0x8000u) >> 16);
    }
    return static_cast<int>((s >> (k / 2)) & 0xFFFFu);
  }
}
