// The TMD3719 light, proximity and temperature chip under the display, on I2C bus "i2c1" at 0x52,
// polled (no interrupt line). The light brightens and dims over about 4 s (the channels follow
// the gains the driver sets), and something comes near and goes away again: PDATA stays at its
// far level for 1 s, then is near for 1 s. The chip reads about 35 degrees C. On light.
#include <chrono>
#include <cmath>
#include <cstdint>

#include "drivers/light/tmd3719_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_tmd3719.h"

namespace orv {
namespace {

using Sim = OrvSimTmd3719;

constexpr uint64_t kLightSteps = 200;  // of 20 ms
constexpr uint64_t kProxSteps = 100;   // of 20 ms: 50 far, 50 near

// One channel's raw value (counts x 4) for `per_code8` counts at gain code 8 and the chip's code.
uint32_t Raw(double per_code8, uint8_t code) {
  const double raw = per_code8 * std::ldexp(1.0, static_cast<int>(code) - 8) * 4.0;
  return static_cast<uint32_t>(std::clamp(raw, 0.0, 16'777'215.0));
}

void Step(Sim* chip, uint64_t n) {
  const double phase = static_cast<double>(n % kLightSteps) * (2.0 * M_PI / kLightSteps);
  const double clear = 400.0 + 300.0 * std::sin(phase);
  const uint8_t g0 = chip->Peek(Sim::kRegGains);
  const uint8_t g1 = chip->Peek(Sim::kRegGains + 1);
  const uint8_t clear_code = g0 & 0x0F;
  chip->SetAls({{Raw(clear, clear_code), Raw(0.4 * clear, g0 >> 4), Raw(0.5 * clear, g1 & 0x0F),
                 Raw(0.3 * clear, g1 >> 4), 0, Raw(0.55 * clear, clear_code)}});
  const bool near = n % kProxSteps >= 50;
  chip->SetProx(near ? Sim::Prox{900, 700} : Sim::Prox{100, 80});
}

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<Sim>();
  chip->SetTemperatureRaw(352);
  board->AddI2cChip("i2c1", 0x52, chip);
  board->AddScene(std::chrono::milliseconds(20), [chip](uint64_t n) { Step(chip, n); });
}

const OrvSimDeviceMgr kMgr{&tmd3719::DeviceMgr::Init, &tmd3719::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnLight({"light", "tmd3719", {kMgr}, &Install});

}  // namespace
}  // namespace orv
