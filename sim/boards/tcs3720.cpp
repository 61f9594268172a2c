// The TCS3720 ambient-light chip behind the display, on I2C bus "i2c1" at 0x29 with its interrupt
// on line 37. It measures one entry per integration window while the driver runs it, raising the
// line for each, under a light that brightens and dims slowly: the clear channel swings between
// 20 and 180 counts per ms (at gain code 10) over about 4 s, the colours with it. On the example
// board.
#include <chrono>
#include <cmath>
#include <cstdint>

#include "drivers/light/tcs3720_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_tcs3720.h"

namespace orv {
namespace {

constexpr uint32_t kLine = 37;
constexpr uint64_t kStepsPerSwing = 800;  // of 5 ms

OrvSimTcs3720::Light LightAt(uint64_t n) {
  const double phase = static_cast<double>(n % kStepsPerSwing) * (2.0 * M_PI / kStepsPerSwing);
  const double clear = 100.0 + 80.0 * std::sin(phase);
  return {clear, 0.4 * clear, 0.5 * clear, 0.3 * clear};
}

void Install(OrvSimBoard* board) {
  auto* als = board->Make<OrvSimTcs3720>();
  board->AddI2cChip("i2c1", 0x29, als);
  board->AddIntrLine(als, kLine);
  // The light moves; each step also lets the chip make what it measured by then.
  board->AddScene(std::chrono::milliseconds(5), [als](uint64_t n) { als->SetLight(LightAt(n)); });
}

const OrvSimDeviceMgr kMgr{&tcs3720::DeviceMgr::Init, &tcs3720::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "tcs3720", {kMgr}, &Install});

}  // namespace
}  // namespace orv
