// The percentile and jitter arithmetic of the latency tests.
#include "services/orv_test_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orv {
namespace {

TEST(TestStats, PercentileIndexes) {
  const struct {
    uint32_t n;
    uint32_t want[6];
  } cases[] = {{1, {0, 0, 0, 0, 0, 0}},
               {10, {4, 8, 8, 8, 8, 9}},
               {100, {49, 89, 94, 97, 98, 99}},
               {kOrvTestMaxRepetitions, {21474835, 38654703, 40802187, 42090677, 42520174, 42949671}}};
  for (const auto& c : cases) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(OrvTestPercentileIndex(c.n, kOrvTestPercentiles[i]), c.want[i]) << c.n << " p" << kOrvTestPercentiles[i];
    }
  }
}

TEST(TestStats, PercentilesSortAndKeepTheLow32Bits) {
  // Unsorted 10 samples 10..100 with one negative latency (a wrapped value) that sorts last, and
  // one beyond 2^32 reported modulo 2^32.
  std::vector<uint64_t> samples = {30, 10, 20, 60, 50, 40, 80, 70, (1ull << 32) + 5, static_cast<uint64_t>(-1)};
  uint32_t p[6];
  OrvTestLatencyPercentiles(samples.data(), 10, p);
  const uint32_t want[6] = {50, 5, 5, 5, 5, 0xffffffffu};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(p[i], want[i]) << i;
  }
  uint64_t one = 7;
  OrvTestLatencyPercentiles(&one, 1, p);
  for (uint32_t v : p) {
    EXPECT_EQ(v, 7u);
  }
}

TEST(TestStats, IntervalJitter) {
  const struct {
    std::vector<uint64_t> timestamps;
    uint32_t period;
    float mean_error, std_dev;
  } cases[] = {
      {{1000, 2100}, 1000, 100.0f, 0.0f},                   // N = 1: one interval
      {{0, 900, 2000, 3000}, 1000, 0.0f, 81.64966f},        // intervals 900, 1100, 1000
      {{0, 1000, 1900, 3000, 4100}, 1000, 25.0f, 82.91562f},  // 1000, 900, 1100, 1100
  };
  for (const auto& c : cases) {
    uint32_t n = static_cast<uint32_t>(c.timestamps.size() - 1);
    OrvTestJitter j = OrvTestIntervalJitter(c.timestamps.data(), n, c.period);
    EXPECT_NEAR(j.mean_error, c.mean_error, 1e-3) << n;
    EXPECT_NEAR(j.std_dev, c.std_dev, 1e-3) << n;
  }
  // A firing earlier than the previous one is a negative interval, not a huge one.
  const uint64_t back[] = {2000, 1500};
  EXPECT_FLOAT_EQ(OrvTestIntervalJitter(back, 1, 0).mean_error, -500.0f);
  // No interval at all: 0 / 0.
  const uint64_t only[] = {5};
  OrvTestJitter none = OrvTestIntervalJitter(only, 0, 1000);
  EXPECT_TRUE(std::isnan(none.mean_error));
  EXPECT_TRUE(std::isnan(none.std_dev));
}

}  // namespace
}  // namespace orv
