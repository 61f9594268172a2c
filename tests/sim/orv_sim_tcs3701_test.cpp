// The TCS3701 model on its own, through its bus side: the light's words by gain, step count and
// engine, the proximity count by its engine, the offset calibration after its reads, and STATUS
// with the line.
#include "sim/orv_sim_tcs3701.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv {
namespace {

using Sim = OrvSimTcs3701;

void Write(Sim* chip, std::vector<uint8_t> bytes) { ASSERT_EQ(chip->Transfer(bytes.data(), bytes.size(), nullptr, 0), kOrvErrNone); }

std::vector<uint8_t> Read(Sim* chip, uint8_t reg, size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(chip->Transfer(&reg, 1, out.data(), n), kOrvErrNone);
  return out;
}

uint16_t Word(const std::vector<uint8_t>& b, size_t i) { return static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8); }

TEST(OrvSimTcs3701Test, TheLightsWordsFollowGainStepsAndTheEngine) {
  Sim chip;
  EXPECT_EQ(Read(&chip, Sim::kRegId, 1)[0], 0x18);
  chip.SetScene({10, 20, 30, 40, 0, 5});
  struct Case {
    uint8_t enable;
    uint8_t cfg1;
    uint16_t astep;
    uint16_t clear;
    uint16_t blue;
  } const cases[] = {
      {0x01, 0x09, 999, 0, 0},          // ALS engine off
      {0x03, 0x09, 999, 1000, 1000},    // 10 x 256 x 1000 / 1000, limited to 1000
      {0x03, 0x01, 999, 10, 40},        // gain 1
      {0x03, 0x03, 3599, 144, 576},     // gain 4 over 3600 steps
      {0x03, 0xE2, 99, 2, 8},           // the gain in bits 0-4 only: 2
      {0x03, 0x1F, 65535, 65535, 65535},  // codes above 12 as 12; at most 16 bits
  };
  for (const Case& c : cases) {
    Write(&chip, {Sim::kRegCfg1, c.cfg1});
    Write(&chip, {Sim::kRegAstep, static_cast<uint8_t>(c.astep), static_cast<uint8_t>(c.astep >> 8)});
    Write(&chip, {Sim::kRegEnable, c.enable});
    const std::vector<uint8_t> adata = Read(&chip, Sim::kRegAdata, 12);
    EXPECT_EQ(Word(adata, 0), c.clear) << int{c.cfg1} << " " << c.astep;
    EXPECT_EQ(Word(adata, 3), c.blue) << int{c.cfg1} << " " << c.astep;
  }
  EXPECT_EQ(chip.EnableWrites(), (std::vector<uint8_t>{0x01, 0x03, 0x03, 0x03, 0x03, 0x03}));
  // Proximity only with its engine.
  chip.SetPdata(0x1234);
  EXPECT_EQ(Word(Read(&chip, Sim::kRegPdata, 2), 0), 0);
  Write(&chip, {Sim::kRegEnable, 0x05});
  EXPECT_EQ(Word(Read(&chip, Sim::kRegPdata, 2), 0), 0x1234);
  chip.SetEnableReadOverride(0x00);
  EXPECT_EQ(Read(&chip, Sim::kRegEnable, 1)[0], 0x00);
}

TEST(OrvSimTcs3701Test, TheCalibrationEndsAfterItsReadsSettingStatusAndTheLine) {
  Sim chip;
  std::vector<bool> line;
  chip.SetIrqLine([&](bool asserted) { line.push_back(asserted); });
  chip.SetCalibration(2, 0x0321);
  Write(&chip, {Sim::kRegCalib, 1});  // without power: nothing
  EXPECT_EQ(chip.CalibrationsStarted(), 0u);
  Write(&chip, {Sim::kRegIntEnable, 0x3A});
  Write(&chip, {Sim::kRegEnable, 0x01});
  Write(&chip, {Sim::kRegCalib, 1});
  EXPECT_EQ(chip.CalibrationsStarted(), 1u);
  EXPECT_EQ(Read(&chip, Sim::kRegCalibStat, 1)[0], 0);
  EXPECT_EQ(Read(&chip, Sim::kRegCalibStat, 1)[0], 1);
  EXPECT_EQ(Read(&chip, Sim::kRegStatus, 1)[0], Sim::kStatusCalib);
  EXPECT_EQ(Word(Read(&chip, Sim::kRegPoffset, 2), 0), 0x0321);
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(line.back());
  // Written back, STATUS clears and the line falls; 7 clears CALIBSTAT.
  Write(&chip, {Sim::kRegStatus, Sim::kStatusCalib});
  EXPECT_EQ(Read(&chip, Sim::kRegStatus, 1)[0], 0);
  EXPECT_FALSE(line.back());
  Write(&chip, {Sim::kRegCalibStat, 7});
  EXPECT_EQ(Read(&chip, Sim::kRegCalibStat, 1)[0], 0);
  // Never: no read ends it; CALIB 0 stops it.
  chip.SetCalibration(0, 0);
  Write(&chip, {Sim::kRegCalib, 1});
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(Read(&chip, Sim::kRegCalibStat, 1)[0], 0);
  }
  // A STATUS bit the engines set, enabled: the line; 0xFF clears all.
  chip.RaiseStatus(0x08);
  EXPECT_TRUE(line.back());
  Write(&chip, {Sim::kRegStatus, 0xFF});
  EXPECT_EQ(Read(&chip, Sim::kRegStatus, 1)[0], 0);
}

}  // namespace
}  // namespace orv
