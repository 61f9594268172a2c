#include "services/orv_test_stats.h"

#include <algorithm>
#include <cmath>

namespace orv {

void OrvTestLatencyPercentiles(uint64_t* samples, uint32_t n, uint32_t out[6]) {
  std::sort(samples, samples + n);
  for (int i = 0; i < 6; ++i) {
    out[i] = static_cast<uint32_t>(samples[OrvTestPercentileIndex(n, kOrvTestPercentiles[i])]);
  }
}

OrvTestJitter OrvTestIntervalJitter(const uint64_t* timestamps, uint32_t n, uint32_t period_ns) {
  float sum = 0.0f;
  for (uint32_t k = 0; k < n; ++k) {
    sum += static_cast<float>(static_cast<int64_t>(timestamps[k + 1] - timestamps[k]));
  }
  float count = static_cast<float>(n);
  float mean = sum / count;
  float squares = 0.0f;
  for (uint32_t k = 0; k < n; ++k) {
    float d = static_cast<float>(static_cast<int64_t>(timestamps[k + 1] - timestamps[k])) - mean;
    squares += d * d;
  }
  return OrvTestJitter{mean - static_cast<float>(period_ns), std::sqrt(squares / count)};
}

}  // namespace orv
