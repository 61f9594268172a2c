// The BMI160 driver's pure pieces by table: its scales, the output-data-rate choice, the write
// spacing a power status asks for and the frames a FIFO fill level holds.
#include "drivers/motion/bmi160_device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orv {
namespace {

// Full scale is the sensor's range: +-16 g and +-2000 degrees/s in SI units.
TEST(Bmi160PureTest, FullScaleIsTheSensorsRange) {
  EXPECT_NEAR(32767 * Bmi160Accel::kScale, 156.9064f, 0.01f);
  EXPECT_NEAR(32767 * Bmi160Gyro::kScale, 34.906555f, 0.01f);
}

TEST(Bmi160PureTest, ARateIsTheSlowestAtLeastAsFastAsThePeriodAsks) {
  struct Case {
    bool accel;
    int64_t period_ns;
    uint32_t code;  // 0: refused
    uint32_t period;
  } cases[] = {
      {true, 2'000'000'000, 5, 80000000}, {true, 80'000'000, 5, 80000000}, {true, 79'999'999, 6, 40000000},
      {true, 50'000'000, 6, 40000000},    {true, 20'000'000, 7, 20000000}, {true, 10'000'000, 8, 10000000},
      {true, 5'000'000, 9, 5000000},      {true, 2'500'000, 10, 2500000},  {true, 1'250'000, 11, 1250000},
      {true, 625'000, 12, 625000},        {true, 624'999, 0, 0},           {true, -1, 0, 0},
      {false, 1'000'000'000, 6, 40000000}, {false, 40'000'000, 6, 40000000}, {false, 39'999'999, 7, 20000000},
      {false, 1'250'000, 11, 1250000},    {false, 312'500, 13, 312500},    {false, 300'000, 0, 0},
  };
  for (const Case& c : cases) {
    const OrvImuOdrRow* row = c.accel ? Bmi160Accel::OdrFor(c.period_ns) : Bmi160Gyro::OdrFor(c.period_ns);
    if (c.code == 0) {
      EXPECT_EQ(row, nullptr) << c.period_ns;
      continue;
    }
    ASSERT_NE(row, nullptr) << c.period_ns;
    EXPECT_EQ(row->code, c.code) << c.period_ns;
    EXPECT_EQ(row->period_ns, c.period) << c.period_ns;
  }
  // Every code n runs at 1.28 s / 2^(n-1).
  for (const OrvImuOdrRow& row : Bmi160Accel::kOdrConfigTable) {
    EXPECT_EQ(row.period_ns, 1280000000u >> (row.code - 1)) << row.code;
  }
  for (const OrvImuOdrRow& row : Bmi160Gyro::kOdrConfigTable) {
    EXPECT_EQ(row.period_ns, 1280000000u >> (row.code - 1)) << row.code;
  }
}

TEST(Bmi160PureTest, WritesAreSpacedShortOnlyWhileASensorRunsInNormalMode) {
  struct Case {
    uint8_t status;
    uint64_t idle_ns;
  } cases[] = {
      {0x00, 450000}, {0x10, 2000}, {0x04, 2000}, {0x14, 2000},
      {0x20, 450000},  // accelerometer in low power
      {0x0C, 450000},  // gyroscope in fast start-up
      {0x2C, 450000}, {0x1C, 2000}, {0x24, 2000}, {0xC3, 450000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bmi160Device::RegIdleNsForStatus(c.status), c.idle_ns) << int(c.status);
  }
}

TEST(Bmi160PureTest, AFillLevelHoldsItsWholeFramesUpToAFullFifo) {
  struct Case {
    uint32_t fill;
    size_t frames;
  } cases[] = {{0, 0}, {5, 0}, {6, 1}, {7, 1}, {11, 1}, {12, 2}, {126, 21}, {1020, 170}, {1024, 170}, {2047, 170}};
  for (const Case& c : cases) {
    EXPECT_EQ(Bmi160Sensor::FifoFrames(c.fill), c.frames) << c.fill;
  }
}

}  // namespace
}  // namespace orv
