// The arithmetic of the sleep, timer and work-scheduling tests: percentiles of a latency sample
// and the jitter of a series of firing times.
#pragma once

#include <cstdint>

namespace orv {

// The percentiles a latency report carries, in this order.
inline constexpr uint32_t kOrvTestPercentiles[6] = {50, 90, 95, 98, 99, 100};
// The largest repetition count whose percentile indexes fit the 32-bit arithmetic they are
// computed in (N × 100 must fit).
inline constexpr uint32_t kOrvTestMaxRepetitions = 42949672;

// ⌊(n − 1) × p / 100⌋, computed as (n × p − p) / 100 in 32 bits; n is 1 to kOrvTestMaxRepetitions.
constexpr uint32_t OrvTestPercentileIndex(uint32_t n, uint32_t p) { return (n * p - p) / 100; }

// Sorts the `n` (at least 1) samples in place and gives the low 32 bits of each percentile's
// sample, in the order of kOrvTestPercentiles.
void OrvTestLatencyPercentiles(uint64_t* samples, uint32_t n, uint32_t out[6]);

struct OrvTestJitter {
  float mean_error;  // mean interval minus the period, ns
  float std_dev;     // population standard deviation of the intervals, ns
};
// The n intervals between the n + 1 firing times, in single precision; n = 0 gives NaN for both.
OrvTestJitter OrvTestIntervalJitter(const uint64_t* timestamps, uint32_t n, uint32_t period_ns);

}  // namespace orv
