/*
 * Checks timestamps that pack a unit and a value into 64 bits, tick and nanosecond conversion, and
 * sleeping. The expected numbers rest on one tick being one nanosecond.
 */
#include <gtest/gtest.h>

#include "core/orv_clock.h"

namespace orv {
namespace {

TEST(ClockTest, TimestampCarriesUnitInTopBits) {
  OrvTimestamp ts = OrvGetCurrentOrvTimestamp();
  EXPECT_EQ(ts >> 60, 1u);
  EXPECT_EQ(OrvTimestampUnit(ts), kOrvTimestampUnitNs);
  EXPECT_EQ(OrvGetPreferredTimeUnit(), 1u);

  // The unit takes the top 4 bits and the value the low 60, so an all-ones value is cut to 2^60 -
  // 1 and cannot spill into the unit.
  OrvTimestamp big = OrvMakeTimestamp(kOrvTimestampUnitTicks, ~uint64_t{0});
  EXPECT_EQ(OrvTimestampUnit(big), 0u);
  EXPECT_EQ(OrvTimestampValue(big), (uint64_t{1} << 60) - 1);
}

TEST(ClockTest, ChronoFillsTheMissingField) {
  OrvChrono from_ticks = OrvChrono::FromTicks(5000000);
  // Lower-case accessors show the stored field, 0 while unknown; Ns() converts from ticks and
  // keeps the result.
  EXPECT_EQ(from_ticks.ns(), 0u);
  EXPECT_EQ(from_ticks.Ns(), 5000000u);
  EXPECT_EQ(from_ticks.ns(), 5000000u);

  OrvChrono from_ns = OrvChrono::FromNs(7);
  EXPECT_EQ(from_ns.Ticks(), 7u);

  OrvChrono now = OrvChrono::Now();
  EXPECT_GT(now.ns(), 0u);
  EXPECT_EQ(now.ticks(), 0u);
}

TEST(ClockTest, ConversionsAndOffsets) {
  EXPECT_EQ(OrvNsToTicks(123), 123u);
  EXPECT_EQ(OrvTicksToNs(456), 456u);
  EXPECT_EQ(OrvGetAndroidTimeOffsetNs(10, 25), 15u);
  // 10 - 25 wraps modulo 2^64, giving the same bits as -15.
  EXPECT_EQ(OrvGetAndroidTimeOffsetNs(25, 10), static_cast<uint64_t>(-15));
  EXPECT_EQ(OrvFirmwareTicksToNs(99), 99u);
}

TEST(ClockTest, SleepSplitsSecondsAndNanoseconds) {
  uint64_t before = OrvGetCurrentTimeNs();
  OrvSleepNs(1500000);
  uint64_t after = OrvGetCurrentTimeNs();
  EXPECT_GE(after - before, 1500000u);
  EXPECT_GE(OrvGetCurrentTimeTicks(), after);
}

}  // namespace
}  // namespace orv
