// The vd6282 spectral and flicker chip on I2C bus "i2c1" at 0x20, its flicker signal captured by
// the platform's PDM interface 7 (the PDM stand-in, 8000 samples a second in blocks of 80 every
// 10 ms). Its light drifts slowly around bright indoor light, and the lamp it sees flickers at
// 100 Hz. On the example board.
#include <chrono>
#include <array>
#include <cmath>
#include <cstdint>

#include "drivers/light/vd6282_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_pdm.h"
#include "sim/orv_sim_vd6282.h"

namespace orv {
namespace {

constexpr int32_t kPdmId = 7;
constexpr uint32_t kPcmRateHz = 8000;
constexpr uint32_t kFlickerHz = 100;
// A slow drift of 200 steps of 50 ms (10 s) up and down, 15 % either side.
constexpr uint32_t kDriftSteps = 200;

// The lamp's 100 Hz ripple at sample k, a quarter of the 24-bit range.
int32_t Ripple(uint64_t k) {
  const double phase = 2.0 * M_PI * static_cast<double>(k % (kPcmRateHz / kFlickerHz)) * kFlickerHz / kPcmRateHz;
  return static_cast<int32_t>(std::lround(std::sin(phase) * (1 << 21)));
}

// The light of step `n`, in counts per millisecond at a gain of 1: red, green, blue, second
// clear, infrared, first clear. The brightest channel fills about half its range at the chip's
// first exposure (80 ms) and gain (1x), so the automatic control changes only gains; the flicker
// channel (first clear) stays below its full scale at that gain.
std::array<double, OrvSimVd6282::kChannels> Light(uint64_t n) {
  const uint32_t k = static_cast<uint32_t>(n % kDriftSteps);
  const double level = 0.85 + 0.3 * (k <= kDriftSteps / 2 ? k : kDriftSteps - k) / (kDriftSteps / 2.0);
  return {30000 * level, 45000 * level, 25000 * level, 72000 * level, 12000 * level, 52000 * level};
}

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimVd6282>();
  board->AddI2cChip("i2c1", 0x20, chip);
  auto* pdm = board->Make<OrvSimPdm>(kPdmId);
  pdm->SetWaveform(&Ripple);
  pdm->SetPeriod(10'000'000, kPcmRateHz / 100);
  pdm->Install();
  board->AddScene(std::chrono::milliseconds(50), [chip](uint64_t n) { chip->SetIrradiance(Light(n)); });
}

const OrvSimDeviceMgr kMgr{&Vd6282DeviceMgr::Init, &Vd6282DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "vd6282", {kMgr}, &Install});

}  // namespace
}  // namespace orv
