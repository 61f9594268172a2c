// The simulated BMI160 through its SPI framing, on the stopped clock: power modes that settle after
// the chosen times, the write spacing they ask for, data registers and FIFO frames produced in
// time from the sources or a physical value, and faults.
#include "sim/orv_sim_bmi160.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compat/orv_compat.h"

namespace orv {
namespace {

using Bytes = std::vector<uint8_t>;
using Sim = OrvSimBmi160;

class SimBmi160Test : public ::testing::Test {
 protected:
  void SetUp() override { compat::SetClockNs(1'000'000'000); }
  void TearDown() override { compat::SetClockNs(-1); }

  Bytes Read(uint8_t reg, size_t len) {
    Bytes tx(len + 1, 0);
    tx[0] = static_cast<uint8_t>(reg | 0x80);
    Bytes rx(len + 1, 0xEE);
    EXPECT_EQ(chip_.SpiTransfer(tx.data(), rx.data(), rx.size()), kOrvErrNone);
    EXPECT_EQ(rx[0], 0);  // the dummy byte
    return Bytes(rx.begin() + 1, rx.end());
  }
  void Write(uint8_t reg, uint8_t value) {
    const uint8_t tx[2] = {reg, value};
    EXPECT_EQ(chip_.SpiTransfer(tx, nullptr, sizeof(tx)), kOrvErrNone);
  }
  static void Advance(uint64_t ns) { compat::AdvanceClockNs(static_cast<int64_t>(ns)); }

  Sim chip_;
};

TEST_F(SimBmi160Test, IdentityAndRegistersThroughTheSpiFraming) {
  EXPECT_EQ(Read(Sim::kRegChipId, 1), Bytes{0xD1});
  // Read-only identity; plain configuration registers keep what is written.
  Write(Sim::kRegChipId, 0x00);
  Advance(Sim::kSlowSpacingNs);
  Write(Sim::kRegAccConf, 0x28);
  EXPECT_EQ(Read(Sim::kRegChipId, 1), Bytes{0xD1});
  EXPECT_EQ(Read(Sim::kRegAccConf, 1), Bytes{0x28});
  Sim foreign(0xD0);
  uint8_t tx[2] = {0x80, 0};
  uint8_t rx[2] = {};
  ASSERT_EQ(foreign.SpiTransfer(tx, rx, 2), kOrvErrNone);
  EXPECT_EQ(rx[1], 0xD0);
}

TEST_F(SimBmi160Test, PowerModesSettleAfterTheirTimesAndNeverWhenTold) {
  struct Case {
    uint8_t cmd;
    Sim::Sensor sensor;
    uint64_t settle_ns;
    uint8_t mode;
    uint8_t status;  // PMU_STATUS once settled
  } cases[] = {
      {0x11, Sim::kAcc, 3'000'000, 1, 0x10},  {0x12, Sim::kAcc, 3'000'000, 2, 0x20},
      {0x15, Sim::kGyr, 55'000'000, 1, 0x04}, {0x17, Sim::kGyr, 55'000'000, 3, 0x0C},
  };
  for (const Case& c : cases) {
    Sim chip;
    chip.SetSettleNs(c.sensor, c.settle_ns);
    const uint8_t cmd[2] = {Sim::kRegCmd, c.cmd};
    ASSERT_EQ(chip.SpiTransfer(cmd, nullptr, 2), kOrvErrNone);
    const uint8_t tx[2] = {0x80 | Sim::kRegPmuStatus, 0};
    uint8_t rx[2] = {};
    Advance(c.settle_ns - 1);
    ASSERT_EQ(chip.SpiTransfer(tx, rx, 2), kOrvErrNone);
    EXPECT_EQ(rx[1], 0) << int(c.cmd);
    Advance(1);
    ASSERT_EQ(chip.SpiTransfer(tx, rx, 2), kOrvErrNone);
    EXPECT_EQ(rx[1], c.status) << int(c.cmd);
    EXPECT_EQ(chip.Mode(c.sensor), c.mode) << int(c.cmd);
  }
  chip_.SetSettleNs(Sim::kGyr, Sim::kNever);
  Write(Sim::kRegCmd, 0x15);
  Advance(3'600'000'000'000);
  EXPECT_EQ(Read(Sim::kRegPmuStatus, 1), Bytes{0});
}

TEST_F(SimBmi160Test, WritesTooSoonForThePowerModeAreMarkedInTheLog) {
  Write(Sim::kRegIntOutCtrl, 0x08);
  Advance(Sim::kSlowSpacingNs - 1);
  Write(Sim::kRegIntMap1, 0x80);  // too soon in suspend
  Advance(Sim::kSlowSpacingNs);
  Write(Sim::kRegCmd, 0x11);  // in time
  Advance(3'000'000);
  // Reads are not writes: they neither count nor are checked.
  EXPECT_EQ(Read(Sim::kRegPmuStatus, 1), Bytes{0x10});
  Advance(Sim::kFastSpacingNs);
  Write(Sim::kRegAccRange, 0x0C);  // in time once the accelerometer runs
  Advance(Sim::kFastSpacingNs - 1);
  Write(Sim::kRegAccConf, 0x28);  // too soon even so
  std::vector<OrvSimRegChip::LogEntry> log = chip_.Log();
  std::vector<bool> marks;
  for (const OrvSimRegChip::LogEntry& e : log) {
    marks.push_back(e.too_soon);
  }
  EXPECT_EQ(marks, (std::vector<bool>{false, true, false, false, false, true}));
  EXPECT_EQ(chip_.TooSoonWrites(), 2u);
  // The too-soon write still took effect.
  EXPECT_EQ(chip_.Peek(Sim::kRegIntMap1), 0x80);
}

// A running sensor produces a sample each output-data period from the moment it reached normal
// mode: the data registers hold the newest, which is ready until read; samples the reads passed
// over are gone.
TEST_F(SimBmi160Test, DataRegistersHoldTheNewestSampleOfTheRateInTime) {
  chip_.SetVector(Sim::kAcc, {1, -2, 0x1234});
  chip_.SetSource(Sim::kGyr, [](uint64_t n) { return Sim::Vec{static_cast<int16_t>(n), 0, -1}; });
  // Suspended: no data ready and the data registers hold nothing, however long it waits.
  Advance(1'000'000'000);
  EXPECT_EQ(Read(Sim::kRegStatus, 1), Bytes{0});
  EXPECT_EQ(Read(Sim::kRegDataAcc, 6), Bytes(6, 0));
  chip_.SetSettleNs(Sim::kAcc, 0);
  chip_.SetSettleNs(Sim::kGyr, 0);
  Write(Sim::kRegCmd, 0x11);
  Advance(Sim::kSlowSpacingNs);
  Write(Sim::kRegCmd, 0x15);
  // 100 Hz after reset: the first samples one period after each reached normal mode.
  Advance(10'000'000 - Sim::kSlowSpacingNs);
  EXPECT_EQ(Read(Sim::kRegStatus, 1), Bytes{0x80});
  Advance(Sim::kSlowSpacingNs);
  EXPECT_EQ(Read(Sim::kRegStatus, 1), Bytes{0xC0});
  EXPECT_EQ(Read(Sim::kRegDataAcc, 6), (Bytes{1, 0, 0xFE, 0xFF, 0x34, 0x12}));
  EXPECT_EQ(Read(Sim::kRegDataGyr, 6), (Bytes{0, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(Read(Sim::kRegStatus, 1), Bytes{0});
  // Read again before the next sample: the same one.
  EXPECT_EQ(Read(Sim::kRegDataGyr, 6), (Bytes{0, 0, 0, 0, 0xFF, 0xFF}));
  Advance(30'000'000);
  EXPECT_EQ(chip_.Produced(Sim::kGyr), 4u);
  EXPECT_EQ(Read(Sim::kRegDataGyr, 6), (Bytes{3, 0, 0, 0, 0xFF, 0xFF}));
  // A faster rate from its write on: 200 Hz.
  Write(Sim::kRegGyrConf, 0x29);
  Advance(10'000'000);
  EXPECT_EQ(chip_.Produced(Sim::kGyr), 6u);

  // A physical value in the words of the range in force: 1 g is 16384 at +-2 g, 2048 at +-16 g.
  chip_.SetPhysical(Sim::kAcc, {0, -9.80665, 9.80665});
  Advance(10'000'000);
  EXPECT_EQ(Read(Sim::kRegDataAcc, 6), (Bytes{0, 0, 0x00, 0xC0, 0x00, 0x40}));
  Write(Sim::kRegAccRange, 0x0C);
  Advance(10'000'000);
  EXPECT_EQ(Read(Sim::kRegDataAcc, 6), (Bytes{0, 0, 0x00, 0xF8, 0x00, 0x08}));
  chip_.SetPhysical(Sim::kAcc, {1e6, 0, 0});
  Advance(10'000'000);
  EXPECT_EQ(Read(Sim::kRegDataAcc, 2), (Bytes{0xFF, 0x7F}));
  EXPECT_NEAR(Sim::WordValue(Sim::kGyr, 0) * 32768, 2000 * 3.14159265 / 180, 1e-6);
}

// The FIFO takes every sample of the sensors it is enabled for while they run, in time, with its
// fill level; when full the oldest whole frames go.
TEST_F(SimBmi160Test, FifoFramesOfTheEnabledRunningSensorsWithTheirFillLevel) {
  chip_.SetSource(Sim::kAcc, [](uint64_t n) { return Sim::Vec{static_cast<int16_t>(n), 0, 0}; });
  chip_.SetSource(Sim::kGyr, [](uint64_t n) { return Sim::Vec{0, static_cast<int16_t>(100 + n), 0}; });
  chip_.SetSettleNs(Sim::kAcc, 0);
  chip_.SetSettleNs(Sim::kGyr, 0);
  Write(Sim::kRegFifoConfig1, Sim::kFifoAcc);
  // No running sensor: no frames.
  Advance(100'000'000);
  EXPECT_EQ(chip_.FifoBytes(), 0u);
  Write(Sim::kRegCmd, 0x11);
  Advance(30'000'000);
  EXPECT_EQ(Read(Sim::kRegFifoLength, 2), (Bytes{18, 0}));
  // A burst from FIFO_DATA stays on it; past the end it answers the empty marker.
  Bytes got = Read(Sim::kRegFifoData, 8);
  EXPECT_EQ(got, (Bytes{0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(Read(Sim::kRegFifoLength, 2), (Bytes{10, 0}));
  // Both sensors: gyroscope words first, then the accelerometer's, each sensor from its next
  // sample on.
  Advance(Sim::kFastSpacingNs);
  Write(Sim::kRegCmd, 0x15);
  Write(Sim::kRegCmd, Sim::kCmdFifoFlush);
  EXPECT_EQ(chip_.FifoBytes(), 0u);
  Write(Sim::kRegFifoConfig1, Sim::kFifoAcc | Sim::kFifoGyr);
  Advance(10'000'000);
  EXPECT_EQ(Read(Sim::kRegFifoData, 13), (Bytes{0, 0, 100, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0x80}));
  // Full: the oldest whole frames go, and the fill level stays within the FIFO's 11 bits.
  Write(Sim::kRegFifoConfig1, Sim::kFifoAcc);
  Advance(2'000'000'000);
  EXPECT_EQ(chip_.FifoBytes(), 1020u);
  EXPECT_EQ(chip_.OverflowFrames(), 30u);
  EXPECT_EQ(Read(Sim::kRegFifoLength, 2), (Bytes{0xFC, 0x03}));
  EXPECT_EQ(Read(Sim::kRegFifoData, 2), (Bytes{4 + 30, 0}));
}

TEST_F(SimBmi160Test, AFaultedTransferChangesNothingAndIsLogged) {
  chip_.FailTransferAfter(0, kOrvErrIo);
  const uint8_t tx[2] = {Sim::kRegAccConf, 0x26};
  EXPECT_EQ(chip_.SpiTransfer(tx, nullptr, 2), kOrvErrIo);
  EXPECT_EQ(chip_.Peek(Sim::kRegAccConf), Sim::kResetConf);
  std::vector<OrvSimRegChip::LogEntry> log = chip_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, kOrvErrIo);
  EXPECT_EQ(chip_.SpiTransfer(nullptr, nullptr, 2), kOrvErrInvalidArg);
}

}  // namespace
}  // namespace orv
