// The TCS3701 light-and-proximity chip behind the display, on I2C bus "i2c1" at 0x49 with no
// interrupt line: its sensors poll it. The light brightens and dims slowly (the clear channel
// between 2 and 20 counts per 1000 steps at gain 1 over about 4 s, the colours with it), and
// something comes near and goes away again (PDATA between 100 and 1000 over about 4 s). On light.
#include <chrono>
#include <cmath>
#include <cstdint>

#include "drivers/light/tcs3701_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_tcs3701.h"

namespace orv {
namespace {

constexpr uint64_t kStepsPerSwing = 80;  // of 50 ms

void Step(OrvSimTcs3701* chip, uint64_t n) {
  const double phase = static_cast<double>(n % kStepsPerSwing) * (2.0 * M_PI / kStepsPerSwing);
  const double clear = 11.0 + 9.0 * std::sin(phase);
  chip->SetScene({clear, 0.4 * clear, 0.5 * clear, 0.3 * clear, 0.0, 0.1 * clear});
  chip->SetPdata(static_cast<uint16_t>(550.0 - 450.0 * std::cos(phase)));
}

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimTcs3701>();
  board->AddI2cChip("i2c1", 0x49, chip);
  board->AddScene(std::chrono::milliseconds(50), [chip](uint64_t n) { Step(chip, n); });
}

const OrvSimDeviceMgr kMgr{&Tcs3701DeviceMgr::Init, &Tcs3701DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnLight({"light", "tcs3701", {kMgr}, &Install});

}  // namespace
}  // namespace orv
