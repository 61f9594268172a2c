// The inertial units' shared pieces by table: a chip's words in SI units, the output-data-rate
// choice, the timestamps of a FIFO drain and the sample gate.
#include "drivers/common/orv_imu_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orv {
namespace {

// Checks four stateless helpers with tables of inputs and expected results: turning raw byte pairs
// into scaled floats, picking an output rate for a requested period, giving drained frames their
// times, and judging one sample against the previous one. The helpers work on what the caller
// passes in, so each row stands alone. The gate also reports its findings through a callback, and
// the test collects these to compare both their order and the final verdict.
TEST(ImuUtilTest, WordsAreSignedLittleEndianTimesTheScale) {
  struct Case {
    uint8_t lo, hi;
    int raw;
  } cases[] = {{0x00, 0x00, 0}, {0x01, 0x00, 1}, {0xFF, 0xFF, -1}, {0xFF, 0x7F, 32767}, {0x00, 0x80, -32768},
               {0x34, 0x12, 0x1234}};
  for (float scale : {0.5f, 0.0047884034f}) {
    for (const Case& c : cases) {
      // The case in x, its negation's bytes in y, zero in z.
      const uint16_t neg = static_cast<uint16_t>(-c.raw);
      const uint8_t words[6] = {c.lo, c.hi, static_cast<uint8_t>(neg), static_cast<uint8_t>(neg >> 8), 0, 0};
      float out[3] = {1, 1, 1};
      OrvImuWordsToSi(words, scale, out);
      EXPECT_FLOAT_EQ(out[0], scale * static_cast<float>(c.raw)) << c.raw;
      // The expected value comes from the 16-bit pattern, not from -c.raw, because -32768 has no
      // positive counterpart in 16 bits: its negation is again 0x8000 and reads back as -32768.
      EXPECT_FLOAT_EQ(out[1], scale * static_cast<float>(static_cast<int16_t>(neg))) << c.raw;
      EXPECT_EQ(out[2], 0.0f);
    }
  }
  // Fewer values than three.
  const uint8_t one[2] = {0x02, 0x00};
  float v[3] = {9, 9, 9};
  // With a count of 1 the call may read just the two bytes given and must leave v[1] at 9.
  OrvImuWordsToSi(one, 2.0f, v, 1);
  EXPECT_EQ(v[0], 4.0f);
  EXPECT_EQ(v[1], 9.0f);
}

TEST(ImuUtilTest, ARateIsTheSlowestAtLeastAsFastAsThePeriodAsks) {
  const OrvImuOdrRow table[] = {{5, 80'000'000}, {6, 40'000'000}, {7, 20'000'000}, {8, 10'000'000}};
  struct Case {
    int64_t period_ns;
    uint32_t code;  // 0: refused
  } cases[] = {{1'000'000'000, 5}, {80'000'000, 5}, {79'999'999, 6}, {50'000'000, 6},
               {10'000'000, 8},    {9'999'999, 0},  {-1, 0}};
  for (const Case& c : cases) {
    // The rows run from slow to fast. For 79'999'999 ns the 80 ms row is too slow by one
    // nanosecond, so the 40 ms row with code 6 is taken. A period below the fastest row's 10 ms
    // gives null.
    const OrvImuOdrRow* row = OrvImuSelectOdr(table, 4, c.period_ns);
    EXPECT_EQ(row != nullptr ? row->code : 0u, c.code) << c.period_ns;
  }
}

TEST(ImuUtilTest, AChipsOwnTableGivesTheIndexAndItsFastestForShorterPeriods) {
  struct Row {
    uint64_t period_ns;
    uint32_t hz;
  } table[] = {{0, 0}, {80'000'000, 12}, {40'000'000, 25}, {20'000'000, 50}};
  struct Case {
    int64_t period_ns;
    size_t index;
  } cases[] = {{1'000'000'000, 1}, {80'000'000, 1}, {79'999'999, 2}, {20'000'000, 3}, {1, 3}};
  for (const Case& c : cases) {
    // The search starts at row 1 because row 0 has period 0, which would otherwise count as fast
    // enough for any request. Unlike the selection above, a period of 1 ns is not refused but gets
    // the last row, index 3.
    EXPECT_EQ(OrvImuOdrIndex(table, 1, 4, c.period_ns), c.index) << c.period_ns;
  }
}

TEST(ImuUtilTest, DrainedFramesGetIncreasingTimesEndingAtTheDrain) {
  struct Case {
    uint64_t drain, period, last;
    std::vector<uint64_t> times;
  } cases[] = {
      {1000, 0, 0, {}},
      {1000, 100, 0, {1000}},
      {1000, 100, 0, {800, 900, 1000}},
      // The period would reach back to the last delivered time: spread after it instead.
      {1000, 100, 800, {866, 932, 1000}},
      {1000, 100, 850, {900, 950, 1000}},
      {150, 100, 0, {50, 100, 150}},
      {1000, 0, 0, {500, 1000}},
      // No room before the drain: one ns apart after the last.
      {1000, 100, 999, {1000, 1001, 1002}},
      {1000, 100, 2000, {2001, 2002}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> out(c.times.size(), 0);
    // Three frames at period 100 ending at 1000 would start at 800. If 800 was already delivered,
    // the 200 ns left are split in three: steps of 66 give 866 and 932, and the last frame is set
    // to 1000 itself. After 999 the step would be 0, so times rise by 1 and may pass the drain.
    OrvImuFrameTimes(c.drain, c.period, c.last, out.size(), out.data());
    EXPECT_EQ(out, c.times) << c.drain << " " << c.period << " " << c.last;
  }
  // A full FIFO after a long pause keeps the output-data spacing.
  std::vector<uint64_t> out(170);
  // The first of 170 frames lies 169 * 5 ms = 845 ms before the drain, well after the last
  // delivered time, so nothing is squeezed.
  OrvImuFrameTimes(10'000'000'000, 5'000'000, 1'000'000'000, out.size(), out.data());
  EXPECT_EQ(out.back(), 10'000'000'000u);
  for (size_t i = 1; i < out.size(); i++) {
    EXPECT_EQ(out[i] - out[i - 1], 5'000'000u) << i;
  }
}

TEST(ImuUtilTest, TheSampleGateCountsEachFindingAndHoldsBackOnlyOldAndFutureSamples) {
  using E = OrvImuGateEvent;
  // Last sample at 1000; intervals 90..110, skip above 150; batching latency as given.
  struct Case {
    const char* what;
    uint64_t time, now, latency;
    bool dropped, check_interval;
    std::vector<E> events;
    bool passes;
  } cases[] = {
      {"on time", 1100, 1100, 0, false, true, {}, true},
      {"same time", 1000, 1100, 0, false, true, {E::kMonotonicTime}, false},
      {"older", 900, 1100, 0, false, true, {E::kMonotonicTime}, false},
      {"too soon", 1050, 1050, 0, false, true, {E::kIrregularInterval}, true},
      {"too late", 1120, 1120, 0, false, true, {E::kIrregularInterval}, true},
      {"a period skipped", 1200, 1200, 0, false, true, {E::kSkippedPeriod}, true},
      {"intervals not checked", 1200, 1200, 0, false, false, {}, true},
      {"dropped in place of the intervals", 1200, 1200, 0, true, true, {E::kSampleDropped}, true},
      {"in the future", 1100, 1090, 0, false, true, {E::kFutureTime}, false},
      {"batched without batching", 1100, 1300, 0, false, true, {E::kBatchedSample}, true},
      {"within one upper interval", 1100, 1210, 0, false, true, {}, true},
      {"older than the latency", 1100, 1400, 200, false, true, {E::kLatencyViolation}, true},
      {"within the latency", 1100, 1300, 200, false, true, {}, true},
      {"skipped and late", 1200, 1500, 200, false, true, {E::kSkippedPeriod, E::kLatencyViolation}, true},
  };
  for (const Case& c : cases) {
    // The interval is the sample's time minus 1000: 50 and 120 fall outside 90..110 and are
    // irregular, while 200 exceeds 150 and is a skipped period. Age is now minus the sample's
    // time: without batching 110 is still accepted and 200 is reported, and with a latency of 200
    // an age of 200 is accepted and 300 is reported.
    const OrvImuGateSlot slot{1000, 90, 110, 150, c.latency};
    std::vector<E> events;
    uint64_t ahead = 0;
    const bool passes =
        OrvImuGatePass(slot, {c.time, c.now, c.dropped, c.check_interval}, [&](E event, uint64_t value) {
          events.push_back(event);
          ahead += value;
        });
    EXPECT_EQ(passes, c.passes) << c.what;
    EXPECT_EQ(events, c.events) << c.what;
    // A future sample reports how far ahead it is, 1100 - 1090 = 10. Since values are summed over
    // all events, the other findings must report 0.
    EXPECT_EQ(ahead, c.time > c.now ? c.time - c.now : 0) << c.what;
  }
  // The first sample of a slot has no interval to check.
  std::vector<E> events;
  // A last time of 0 marks a slot without samples; taken as a real time, it would make the
  // interval 5000 and report a skipped period.
  EXPECT_TRUE(OrvImuGatePass(OrvImuGateSlot{0, 90, 110, 150, 0}, {5000, 5000, false, true},
                             [&](E event, uint64_t) { events.push_back(event); }));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace orv
