#ifndef TOLM_TEST_RUN_PACKET_H
#define TOLM_TEST_RUN_PACKET_H

// "run" packets as the drive driver builds them, for tests that talk to the controller side.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tolm_test
{
  using Bytes = std::vector<std::uint8_t>;

  // The 8-bit sum of the first n bytes.
  inline std::uint8_t sum(const Bytes& bytes, size_t n)
  {
    unsigned s = 0;
    for (size_t i = 0; i < n; ++i) {
      s += bytes[i];
    }
    return static_cast<std::uint8_t>(s);
  }

  // Header, items, both sums.
  inline Bytes packet(char kind, const Bytes& items, int itemCount)
  {
    // Sized once and filled in place (an insert here trips a false bounds warning of g++ 12).
    Bytes p(7 + items.size() + 1, 0);
    p[0] = 'r';
    p[1] = 'u';
    p[2] = 'n';
    p[3] = static_cast<std::uint8_t>(p.size());
    p[4] = static_cast<std::uint8_t>(kind);
    p[6] = static_cast<std::uint8_t>(itemCount);
    std::copy(items.begin(), items.end(), p.begin() + 7);
    p[5] = sum(p, 5);
    p.back() = sum(p, p.size() - 1);
    return p;
  }
}

#endif
