// Constants and small helpers the TMD3719 driver's units share; included only by them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "drivers/light/tmd3719_device.h"

namespace orv::tmd3719 {

inline constexpr uint8_t kMaxCode = 11;
// The order the gain ratios are read in: codes 6, 7, 11, 8, 9, 10, each for the four channels.
inline constexpr uint8_t kRatioCodes[] = {6, 7, 11, 8, 9, 10};
// The gain ratios of codes 6 to 11 are the first of the light frame's ratio names.
inline constexpr size_t kRatioCount = 4 * (kMaxCode - OrvLightGainRatios::kFirstCode + 1);

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline int Err(OrvErr err) { return static_cast<int>(err); }

struct Stats {
  float mean, max, min, var, std_dev;
};

inline Stats StatsOf(const float* v, size_t n) {
  Stats s{0, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 0, 0};
  if (n == 0) {
    return {};
  }
  double sum = 0;
  for (size_t i = 0; i < n; i++) {
    sum += v[i];
    s.max = std::max(s.max, v[i]);
    s.min = std::min(s.min, v[i]);
  }
  s.mean = static_cast<float>(sum / static_cast<double>(n));
  double var = 0;
  for (size_t i = 0; i < n; i++) {
    var += (v[i] - s.mean) * (v[i] - s.mean);
  }
  s.var = static_cast<float>(var / static_cast<double>(n));
  s.std_dev = std::sqrt(s.var);
  return s;
}

}  // namespace orv::tmd3719
