// The raw reading a chip model answers for a physical value the test sets: the integer in a range
// whose compensated value lies nearest the target, for a compensation that grows or falls steadily
// over the range.
#pragma once

#include <cmath>
#include <cstdint>

namespace orv {

// The n in [lo, hi] whose f(n) lies nearest `target`; f monotone over the range.
template <class F>
int64_t OrvSimNearestRaw(F f, int64_t lo, int64_t hi, double target) {
  const bool rising = f(hi) >= f(lo);
  auto below = [&](int64_t n) { return rising ? f(n) < target : f(n) > target; };
  int64_t a = lo;
  int64_t b = hi;
  while (a < b) {
    const int64_t mid = a + (b - a) / 2;
    if (below(mid)) {
      a = mid + 1;
    } else {
      b = mid;
    }
  }
  return a > lo && std::fabs(f(a - 1) - target) <= std::fabs(f(a) - target) ? a - 1 : a;
}

}  // namespace orv
