/*
 * Checks the arithmetic behind sensor sampling from tables of inputs and expected results, without
 * creating a sensor. The requests of several clients are folded into one period, latency and mode.
 * Further tables cover the rate of a period, the decimation exponent with its filter weight, and
 * the names given to client ids.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"

namespace orv {
namespace {

constexpr uint32_t kCont = kOrvSensorReportingModeContinuous;
constexpr uint32_t kChange = kOrvSensorReportingModeOnChange;
constexpr uint32_t kOnce = kOrvSensorReportingModeOneShot;
// Signed, like the periods in the first table. The uint64_t fields further down still take it in
// braces because the products are constant expressions whose values fit.
constexpr int64_t kMs = 1'000'000;

// The expected latency is the smallest max(period, latency) of the requests, and 0 unless it
// exceeds the smallest period. Periods of 20 and 50 ms with latencies of 200 and 100 ms give
// min(200, 100) = 100 ms, which is above 20 ms and therefore stays.
TEST(SamplingFoldTest, FoldsRequestsIntoOneConfiguration) {
  struct Case {
    const char* what;
    std::vector<OrvSamplingRequest> requests;
    int64_t min_delay, max_delay;
    int64_t period, latency;
    uint32_t mode;
  } const cases[] = {
      {"no requests", {}, 0, INT64_MAX, 0, 0, kOrvSensorReportingModeIdle},
      {"one passive alone stays off", {{5 * kMs, 0, kCont, true}}, 0, INT64_MAX, 0, 0, kOrvSensorReportingModeIdle},
      {"a passive request still counts once one is active",
       {{5 * kMs, 0, kCont, true}, {100 * kMs, 0, kCont, false}},
       0,
       INT64_MAX,
       5 * kMs,
       0,
       kCont},
      {"latency not above the smallest period is none",
       {{10 * kMs, 0, kCont, false}, {20 * kMs, 100 * kMs, kChange, false}},
       0,
       INT64_MAX,
       10 * kMs,
       0,
       kCont},
      {"smallest max(period, latency)",
       {{20 * kMs, 200 * kMs, kCont, false}, {50 * kMs, 100 * kMs, kCont, false}},
       0,
       INT64_MAX,
       20 * kMs,
       100 * kMs,
       kCont},
      {"latency equal to the period", {{50 * kMs, 50 * kMs, kCont, false}}, 0, INT64_MAX, 50 * kMs, 0, kCont},
      {"raised to the min delay", {{2 * kMs, 0, kCont, false}}, 5 * kMs, INT64_MAX, 5 * kMs, 0, kCont},
      {"one-shot at 1 ns", {{1, 0, kOnce, false}}, 0, INT64_MAX, 1, 0, kOnce},
      {"lowered to the max delay", {{5000 * kMs, 0, kCont, false}}, 0, 1000 * kMs, 1000 * kMs, 0, kCont},
      {"max delay 0 bounds nothing", {{5000 * kMs, 0, kCont, false}}, 0, 0, 5000 * kMs, 0, kCont},
      {"on-change beats one-shot", {{1, 0, kOnce, false}, {200 * kMs, 0, kChange, false}}, 0, INT64_MAX, 1, 0, kChange},
      {"the latency is not bounded by the delays",
       {{1 * kMs, 500 * kMs, kCont, false}},
       10 * kMs,
       20 * kMs,
       10 * kMs,
       500 * kMs,
       kCont},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrvSamplingFold fold;
    for (const OrvSamplingRequest& r : c.requests) fold.Add(r);
    OrvSamplingPlan plan = fold.Finish(c.min_delay, c.max_delay);
    EXPECT_EQ(plan.period_ns, c.period);
    EXPECT_EQ(plan.latency_ns, c.latency);
    EXPECT_EQ(plan.mode, c.mode);
  }
}

// A zero period gives rate 0 instead of a division by zero, while 2 s, half a sample per second,
// gives 1 and not 0.
TEST(SamplingRateTest, RatesOfPeriods) {
  struct Case {
    uint64_t t;
    uint32_t hz;
  } const cases[] = {
      {0, 0}, {2'500'000, 400}, {1'250'000, 800}, {1'000'000'000, 1}, {2'000'000'000, 1}, {1, 1'000'000'000}};
  for (const Case& c : cases) EXPECT_EQ(OrvRateHz(c.t), c.hz) << c.t;
}

// The exponent k is the largest for which interval x 2^k stays within 1.1 times the requested
// period, and 0 when no k does.
TEST(RateConversionTest, DecimationAndFilterWeight) {
  struct Case {
    uint64_t interval, requested;
    uint8_t k;
  } const cases[] = {
      {5 * kMs, 20 * kMs, 2},   // 5 x 4 = 20 <= 22
      {5 * kMs, 21 * kMs, 2},   // 5 x 8 = 40 > 23.1
      {5 * kMs, 45 * kMs, 3},   // 40 <= 49.5
      {30 * kMs, 20 * kMs, 0},  // even the interval alone exceeds it
      {10 * kMs, 10 * kMs, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrvSrcDecimationExponent(c.interval, c.requested), c.k) << c.interval << " " << c.requested;
  }
  EXPECT_FLOAT_EQ(OrvSrcAlpha(0), 1.0f);
  // Exponent 2 gives pi / (2^2 + pi), about 0.44. Exponent 0 gives exactly 1, which the same
  // formula would not.
  EXPECT_FLOAT_EQ(OrvSrcAlpha(2), 3.14159f / (4 + 3.14159f));
}

// The ids from 0x50001 to 0x50009 share their upper bits and still differ in name, so the low bits
// count there too.
TEST(ClientNameTest, NamesByClass) {
  struct Case {
    uint32_t id;
    const char* name;
  } const cases[] = {{0x150002, "TEMPC"}, {0x10005, "HAL"},     {0x20001, "VSC"},    {0x30001, "RLS"},
                     {0x40001, "CHRE"},   {0x50001, "FusMag"},  {0x50004, "UsProx"}, {0x50007, "ImuProx"},
                     {0x50009, "ORVINT"}, {0x70001, "Unknown"}, {0x80001, "TEST"},   {0, "Unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(OrvClientName(c.id), c.name) << std::hex << c.id;
}

}  // namespace
}  // namespace orv
