// The voice-call proximity sensor's rings and data store: what is stored and what is kept, and
// the reads the ear gesture detector makes of them.
#include "virtual/imu_prox_data_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Nanoseconds in a millisecond; the stores' timestamps are in nanoseconds.
constexpr uint64_t kMs = 1'000'000;

// A ring of one channel whose sample i (from 0) has value i and timestamp (i + 1) x 10 ms.
ImuProxCircularBuffer& Ramp(ImuProxCircularBuffer& ring, size_t samples, size_t capacity = 200) {
  // EXPECT is used because ASSERT works only in functions that return void.
  EXPECT_TRUE(ring.Init(1, capacity, true));
  for (size_t i = 0; i < samples; i++) {
    float v = static_cast<float>(i);
    EXPECT_TRUE(ring.PushBack((i + 1) * 10 * kMs, &v, 1));
  }
  return ring;
}

// The limit is strict: a gap of exactly 8,000,000 ns is skipped and one nanosecond more is stored.
// A repeated timestamp, with a gap of 0, is skipped too.
TEST(ImuProxDataStoreTest, StoresASampleOnlyMoreThanEightMillisecondsAfterTheNewest) {
  struct Case {
    uint64_t gap_ns;
    bool stored;
  };
  const Case kCases[] = {{8'000'000, false}, {8'000'001, true}, {1, false}, {0, false}, {10 * kMs, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.gap_ns);
    // A new store for each case, so that the gap is measured from t0 and not from an earlier
    // case's sample.
    ImuProxDataStore store;
    ASSERT_TRUE(store.Init());
    const float v[3] = {1, 2, 3};
    const uint64_t t0 = 5'000 * kMs;
    ASSERT_TRUE(store.IngestGyroSample(t0, v, 3));
    ASSERT_TRUE(store.IngestAlspSample(t0, 10, 20));
    // Skipped or stored, the ingest says yes, so the fusion step runs for the sample.
    EXPECT_TRUE(store.IngestGyroSample(t0 + c.gap_ns, v, 3));
    EXPECT_TRUE(store.IngestAlspSample(t0 + c.gap_ns, 11, 21));
    const size_t expected = c.stored ? 2 : 1;
    EXPECT_EQ(store.gyro().count(), expected);
    EXPECT_EQ(store.alsp().count(), expected);
    // A skipped sample must not move the newest timestamp. If it did, a steady stream of closely
    // spaced samples would keep pushing the limit ahead and nothing more would be stored.
    EXPECT_EQ(store.gyro().newest_timestamp_ns(), c.stored ? t0 + c.gap_ns : t0);
  }
}

// The 201st push overwrites value 0. Logical index 0 then holds value 1, stamped 20 ms, and index
// 199 holds value 200, stamped 201 x 10 = 2010 ms.
TEST(ImuProxDataStoreTest, AFullRingKeepsTheNewestTwoHundred) {
  ImuProxCircularBuffer ring;
  Ramp(ring, 201);
  EXPECT_EQ(ring.count(), 200u);
  float v = -1;
  float sum = -1;
  ASSERT_TRUE(ring.GetSample(0, 1, &v, &sum));
  EXPECT_EQ(v, 1.0f);  // the second sample pushed
  EXPECT_EQ(sum, 1.0f);
  // The sum output is optional and may be null.
  ASSERT_TRUE(ring.GetSample(199, 1, &v, nullptr));
  EXPECT_EQ(v, 200.0f);
  EXPECT_EQ(ring.timestamp_ns(0), 20 * kMs);
  EXPECT_EQ(ring.newest_timestamp_ns(), 2010 * kMs);
  std::vector<float> sums(200);
  ASSERT_TRUE(ring.SumAbs(sums.data(), sums.size()));
  EXPECT_EQ(sums.front(), 1.0f);
  EXPECT_EQ(sums.back(), 200.0f);
  // 200 samples 10 ms apart span 1.99 s.
  EXPECT_EQ(ring.RateHz(), 100u);
}

TEST(ImuProxDataStoreTest, TheAccelRingStoresDifferencesAfterAPrimingSample) {
  ImuProxDataStore store;
  ASSERT_TRUE(store.Init());
  const float a[3] = {1.0f, -2.0f, 9.0f};
  const float b[3] = {1.5f, -3.0f, 9.0f};
  const float c[3] = {1.0f, -3.0f, 10.0f};
  ASSERT_TRUE(store.IngestAcclSample(100 * kMs, a, 3));
  // The first sample has no predecessor to subtract, so it is remembered but not stored.
  EXPECT_EQ(store.accel().count(), 0u);
  ASSERT_TRUE(store.IngestAcclSample(110 * kMs, b, 3));
  float v[3] = {};
  float sum = 0;
  ASSERT_EQ(store.accel().count(), 1u);
  ASSERT_TRUE(store.accel().GetSample(0, 3, v, &sum));
  // b - a gives 0.5, -1 and 0. The sum adds absolute values, 0.5 + 1 + 0 = 1.5, so opposite axes
  // do not cancel.
  EXPECT_EQ(std::vector<float>(v, v + 3), (std::vector<float>{0.5f, -1.0f, 0.0f}));
  EXPECT_EQ(sum, 1.5f);

  // Emptied after a classification, the ring still holds the previous sample: the next one
  // is a difference at once.
  store.ClearBuffers();
  ASSERT_TRUE(store.IngestAcclSample(120 * kMs, c, 3));
  ASSERT_EQ(store.accel().count(), 1u);
  ASSERT_TRUE(store.accel().GetSample(0, 3, v, nullptr));
  // This is c - b: what survives ClearBuffers is the previous raw sample, not the last stored
  // difference.
  EXPECT_EQ(std::vector<float>(v, v + 3), (std::vector<float>{-0.5f, 0.0f, 1.0f}));

  // A start primes again, and forgets gravity.
  ASSERT_TRUE(store.IngestGravSample(130 * kMs, a, 3));
  EXPECT_TRUE(store.gravity().valid);
  // Reset goes further than ClearBuffers: it also drops the previous accelerometer sample, so the
  // next one only primes.
  store.Reset();
  EXPECT_FALSE(store.gravity().valid);
  ASSERT_TRUE(store.IngestAcclSample(140 * kMs, a, 3));
  EXPECT_EQ(store.accel().count(), 0u);
}

TEST(ImuProxDataStoreTest, BadReadsAndWritesAreLoggedAndChangeNothing) {
  ImuProxDataStore store;
  ASSERT_TRUE(store.Init());
  ImuProxCircularBuffer& gyro = store.gyro();
  for (int i = 0; i < 30; i++) {
    const float v[3] = {static_cast<float>(i), 0, 0};
    ASSERT_TRUE(store.IngestGyroSample(static_cast<uint64_t>(i + 1) * 10 * kMs, v, 3));
  }
  float out[64];
  struct Case {
    const char* line;
    std::function<bool()> call;
  };
  // Ranges are half-open, so 25 to 31 asks for 6 samples and runs one past the 30 stored, while 6
  // to 30 has only 24 for an output of 25. A reversed range, 30 to 2, is reported as too small
  // rather than wrapping round to a huge length.
  const Case kCases[] = {
      {"IMUP:Cannot get values, range size doesn't match output size.", [&] { return gyro.GetValues(0, 0, 10, out, 9); }},
      {"IMUP:Cannot get values for dim(3) >= 3.", [&] { return gyro.GetValues(3, 0, 10, out, 10); }},
      {"IMUP:Cannot get samples, range is (partially) outside the buffer.",
       [&] { return gyro.GetValues(0, 25, 31, out, 6); }},
      {"IMUP:Cannot get sample for dim(2) != 3.", [&] { return gyro.GetSample(0, 2, out, nullptr); }},
      {"IMUP:Cannot get sample, idx is outside the buffer.", [&] { return gyro.GetSample(30, 3, out, nullptr); }},
      {"IMUP:Cannot AbsSum over 29 != 30 samples.", [&] { return gyro.SumAbs(out, 29); }},
      {"IMUP:Cannot calculates SumAbs, no buffer allocated!", [&] { return store.alsp().SumAbs(out, 0); }},
      {"IMUP:Cannot downsample values for dim(3) >= 3.", [&] { return gyro.Downsample(3, 0, 30, out, 25); }},
      {"IMUP:Cannot downsample, range is smaller than output buffer!", [&] { return gyro.Downsample(0, 6, 30, out, 25); }},
      {"IMUP:Cannot downsample, range is smaller than output buffer!", [&] { return gyro.Downsample(0, 30, 2, out, 25); }},
      {"IMUP:Cannot downsample, range is (partially) outside the buffer.",
       [&] { return gyro.Downsample(0, 0, 31, out, 25); }},
      {"IMUP:Can't push back, dim(2) != D(3)", [&] { return gyro.PushBack(900 * kMs, out, 2); }},
      {"IMUP:Can't push back, dim(4) != D(3)", [&] { return store.accel().PushBack(900 * kMs, out, 4); }},
      {"IMUP:Gravity sample has incorrect dim(2=3)!", [&] { return store.IngestGravSample(900 * kMs, out, 2); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // The marker value shows up a call that writes part of its output before it fails.
    for (float& v : out) v = -7.0f;
    // A capture for each case, so that the count of 1 covers this call alone.
    test::LogCapture log;
    EXPECT_FALSE(c.call());
    EXPECT_EQ(log.Count(c.line), 1);
    for (float v : out) ASSERT_EQ(v, -7.0f);
    EXPECT_EQ(gyro.count(), 30u);
    EXPECT_FALSE(store.gravity().valid);
  }
}

TEST(ImuProxDataStoreTest, DownsampleKeepsBothEndsAndSpreadsThePicksBetween) {
  ImuProxCircularBuffer ring;
  // Shifted by 10, so the picks are read at logical offsets.
  Ramp(ring, 60);
  float out[25];
  ASSERT_TRUE(ring.Downsample(0, 10, 50, out, 25));
  EXPECT_EQ(out[0], 10.0f);
  EXPECT_EQ(out[24], 49.0f);
  // The picks between the ends round up: k = 1 gives 10 + ceil(1.583) = 12 and k = 23 gives 10 +
  // ceil(36.409) = 47. The first and last outputs are fixed at samples 10 and 49, the end index 50
  // being exclusive.
  for (int k = 1; k <= 23; k++) {
    EXPECT_EQ(out[k], 10.0f + std::ceil(1.583f * static_cast<float>(k))) << k;
  }
  // A range as long as the output: every sample.
  ASSERT_TRUE(ring.Downsample(0, 5, 30, out, 25));
  for (int k = 0; k < 25; k++) {
    EXPECT_EQ(out[k], 5.0f + static_cast<float>(k)) << k;
  }
}

// Both bounds are inclusive: `first` is the oldest sample at or after the start, `last` the newest
// at or before the end, and -1 means there is none. A window that falls between two samples gives
// first > last, as 41 to 49 ms gives 4 and 3, so callers must treat that as empty.
TEST(ImuProxDataStoreTest, FindRangeByTimestamps) {
  struct Case {
    size_t samples;  // at 10, 20, ... ms
    uint64_t t_start_ms;
    uint64_t t_end_ms;
    int32_t first;
    int32_t last;
  };
  const Case kCases[] = {
      {5, 10, 50, 0, 4},   {5, 15, 45, 1, 3},  {5, 20, 20, 1, 1},  {5, 0, 5, 0, -1},
      {5, 55, 60, -1, 4},  {5, 30, 100, 2, 4}, {0, 0, 100, -1, -1}, {5, 41, 49, 4, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.samples << " [" << c.t_start_ms << ", " << c.t_end_ms << "]");
    ImuProxCircularBuffer ring;
    Ramp(ring, c.samples);
    // The starting 7 is no expected answer, so an output left unwritten is noticed.
    int32_t first = 7;
    int32_t last = 7;
    ring.FindRangeByTimestamps(c.t_start_ms * kMs, c.t_end_ms * kMs, &first, &last);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

// Each round lets n allocations succeed before one fails, which moves the failure through the
// whole of Init.
TEST(ImuProxDataStoreTest, InitFailsWholeWithoutMemory) {
  for (long n = 0; n < 9; n++) {
    SCOPED_TRACE(n);
    ImuProxDataStore store;
    compat::FailAllocAfter(n);
    bool ok = store.Init();
    // If the failure is no longer pending it was hit. If it is still pending, Init needed no more
    // than n allocations and has to succeed.
    bool failed = !compat::AllocFailPending();
    // Disarmed before the checks, so that an allocation made by the test framework cannot hit the
    // planned failure.
    compat::FailAllocAfter(-1);
    EXPECT_EQ(ok, !failed);
    if (!ok) {
      // Rings allocated before the failure must be given up as well: a failed Init leaves all
      // three at capacity 0, not some of them usable.
      EXPECT_EQ(store.accel().capacity(), 0u);
      EXPECT_EQ(store.gyro().capacity(), 0u);
      EXPECT_EQ(store.alsp().capacity(), 0u);
    }
  }
}

}  // namespace
}  // namespace orv
