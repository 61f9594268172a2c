// The simulated tcs3410 over its I2C transfers, on the stopped clock: the compressed1 encoding,
// the FIFO's level, port and faults, and a scene played in time (bytes group by group, the round's
// end with its marker and light block, the status and the interrupt, the sleep until the end is
// cleared).
#include "sim/orv_sim_tcs3410.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"

namespace orv {
namespace {

using Bytes = std::vector<uint8_t>;
using Sim = OrvSimTcs3410;

class SimTcs3410Test : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::SetClockNs(1'000'000'000);
    chip_.SetIrqLine([this](bool asserted) { irqs_ += asserted ? 1 : 0; });
  }
  void TearDown() override { compat::SetClockNs(-1); }

  Bytes Read(uint8_t reg, size_t len) {
    Bytes rx(len, 0xEE);
    EXPECT_EQ(chip_.I2cTransfer(&reg, 1, rx.data(), rx.size()), kOrvErrNone);
    return rx;
  }
  void Write(Bytes tx) { EXPECT_EQ(chip_.I2cTransfer(tx.data(), tx.size(), nullptr, 0), kOrvErrNone); }
  size_t Level() {
    const Bytes b = Read(Sim::kRegFifoLevel, 2);
    return static_cast<size_t>(b[0]) << 2 | (b[1] & 3);
  }
  void Advance(uint64_t ns) {
    compat::AdvanceClockNs(static_cast<int64_t>(ns));
    chip_.Advance(OrvGetCurrentTimeNs());
  }

  Sim chip_;
  int irqs_ = 0;
};

TEST(SimTcs3410CompressTest, DeltasInGroupsOfSevenBitsLowestFirst) {
  EXPECT_EQ(Sim::Compress({1, 0}), (Bytes{0x81, 0xFF}));
  EXPECT_EQ(Sim::Compress({128}), (Bytes{0x00, 0x81}));
  EXPECT_EQ(Sim::Compress({-1}), (Bytes{0xFF}));
  EXPECT_EQ(Sim::Compress({64}), (Bytes{0x40, 0x80}));
  EXPECT_EQ(Sim::Compress({-64}), (Bytes{0xC0}));
  EXPECT_EQ(Sim::Compress({1 << 20}), (Bytes{0x00, 0x00, 0x40, 0x80}));
  EXPECT_EQ(Sim::Compress({10}, 10), (Bytes{0x80}));
  const struct {
    int32_t delta;
    size_t groups;
  } cases[] = {{63, 1}, {-64, 1}, {64, 2}, {8191, 2}, {8192, 3}, {-8193, 3}, {(1 << 20) - 1, 3}, {1 << 20, 4}};
  for (const auto& c : cases) EXPECT_EQ(Sim::Groups(c.delta), c.groups) << c.delta;
}

TEST_F(SimTcs3410Test, TheFifoLevelPortAndClear) {
  EXPECT_EQ(Read(Sim::kRegId, 1), Bytes{0x5C});
  chip_.PushFifo(Bytes(1000, 0x81));
  chip_.PushFifo(Bytes(30, 0x82));
  EXPECT_EQ(Level(), 1023u);
  // Full: the bytes that did not fit are an overflow, told once.
  EXPECT_EQ(Read(Sim::kRegFifoLevel, 2)[1] & 0x80, 0);
  chip_.PushFifo({1});
  EXPECT_EQ(Read(Sim::kRegFifoLevel, 2), (Bytes{255, 0x83}));
  EXPECT_EQ(Read(Sim::kRegFifoLevel, 2), (Bytes{255, 0x03}));
  // The port does not advance; a faulted read takes nothing.
  chip_.FailRegister(Sim::kRegFifoData, 1, kOrvErrIo);
  uint8_t reg = Sim::kRegFifoData;
  Bytes rx(1000);
  EXPECT_EQ(chip_.I2cTransfer(&reg, 1, rx.data(), rx.size()), kOrvErrIo);
  EXPECT_EQ(Level(), 1023u);
  EXPECT_EQ(Read(Sim::kRegFifoData, 1000), Bytes(1000, 0x81));
  // More than it holds: zeros, and an underflow.
  Bytes rest(23, 0x82);
  rest.resize(25, 0);
  EXPECT_EQ(Read(Sim::kRegFifoData, 25), rest);
  EXPECT_EQ(Read(Sim::kRegFifoLevel, 2), (Bytes{0, 0x40}));
  chip_.PushFifo(Bytes(10, 1));
  Write({Sim::kRegFifoControl, 2});
  EXPECT_EQ(Level(), 0u);
}

TEST_F(SimTcs3410Test, AScenePlaysRoundsOfACaptureAndALightStepThenSleepsUntilTheEndIsCleared) {
  chip_.Play([](uint64_t round) { return Sim::Light{1000 + static_cast<uint32_t>(round), 400, 600, 180}; },
             [](uint64_t, uint32_t k) { return k == 1 ? 1 << 20 : 0; },
             [](uint64_t capture) { return Sim::CaptureEnd{capture == 1, false}; });
  // t0 = 100 steps (7200 Hz), t1 = 36 (a light step of 5 ms), fd = 10 samples (1.39 ms): rounds
  // of 5 ms; gain code 10 counts 3.8 times code 8; a threshold of 4 bytes; both interrupts on.
  Write({0x83, 99, 0, 35, 0, 9, 0});
  Write({Sim::kRegSequencer1, 0x23});
  Write({Sim::kRegModGain1, 10});
  Write({Sim::kRegFifoThreshold, 2});
  Write({Sim::kRegIntEnable0, 0x05, 0x02});
  Write({Sim::kRegEnable, 0x43});
  ASSERT_TRUE(chip_.FlickerOn());
  // Sample 0 (delta 0: one group), then sample 1 (2^20: four groups) a group each quarter period.
  const uint64_t sample_ns = 138'888;
  Advance(sample_ns);
  EXPECT_EQ(chip_.FifoLevel(), 1u);
  Advance(sample_ns / 2);
  EXPECT_EQ(chip_.FifoLevel(), 3u);
  EXPECT_EQ(irqs_, 0);
  Advance(sample_ns / 2);
  EXPECT_EQ(chip_.FifoLevel(), 5u);
  // The threshold: the FIFO bit and the interrupt.
  EXPECT_EQ(Read(Sim::kRegStatus, 1), Bytes{Sim::kStatusFifo});
  EXPECT_EQ(irqs_, 1);
  Write({Sim::kRegStatus, Sim::kStatusFifo});
  EXPECT_EQ(Read(Sim::kRegStatus, 1), Bytes{0});
  // The round's end: the rest of the capture, the marker and the step 0 block.
  Advance(5'000'000);
  const Bytes capture = Sim::Compress({0, 1 << 20, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes expected = capture;
  for (const Bytes& part : {Sim::EndMarker(), Sim::LightBlock(0, 3800, 1520, 684, 10)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Read(Sim::kRegFifoData, chip_.FifoLevel()), expected);
  EXPECT_EQ(Read(Sim::kRegStatus2, 4), (Bytes{Sim::kStatus2Light, 0, 0, Sim::kStatus5End}));
  EXPECT_EQ(irqs_, 2);
  // Asleep until the end is cleared; then the next round, whose capture ends with a broken marker.
  Advance(20'000'000);
  EXPECT_EQ(chip_.FifoLevel(), 0u);
  EXPECT_EQ(chip_.Rounds(), 1u);
  Write({Sim::kRegStatus2, Sim::kStatus2Light, 0, 0, Sim::kStatus5End});
  Advance(5'000'000);
  EXPECT_EQ(chip_.Rounds(), 2u);
  expected = capture;
  for (const Bytes& part : {Sim::EndMarker(true), Sim::LightBlock(1, 3803, 2280, 0, 10)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Read(Sim::kRegFifoData, chip_.FifoLevel()), expected);
  // Paused, the chip measures nothing.
  Write({Sim::kRegEnable, 0x42});
  EXPECT_FALSE(chip_.Measuring());
  Write({Sim::kRegStatus2, Sim::kStatus2Light, 0, 0, Sim::kStatus5End});
  Advance(50'000'000);
  EXPECT_EQ(chip_.FifoLevel(), 0u);
}

}  // namespace
}  // namespace orv
