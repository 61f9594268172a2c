// The TMD2725 proximity chip on I2C bus "i2c1" at 0x39, before something that comes near and goes
// away again: its count rises from 0 to 255 and falls back by 5 every 20 ms (about 2 s each way).
// On the example board (the light board's proximity comes from the tmd3719 and tcs3701, under the
// virtual proximity sensor at (3, 0)).
#include <chrono>
#include <cstdint>

#include "drivers/light/tmd2725_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_tmd2725.h"

namespace orv {
namespace {

constexpr uint32_t kSteps = 2 * 255 / 5;

// The count after `n` steps of 5: up to 255, down to 0, and up again.
uint8_t Count(uint64_t n) {
  const uint32_t k = static_cast<uint32_t>(n % kSteps);
  return static_cast<uint8_t>(5 * (k <= kSteps / 2 ? k : kSteps - k));
}

void Install(OrvSimBoard* board) {
  auto* prox = board->Make<OrvSimTmd2725>();
  board->AddI2cChip("i2c1", 0x39, prox);
  board->AddScene(std::chrono::milliseconds(20), [prox](uint64_t n) { prox->SetProxCount(Count(n)); });
}

const OrvSimDeviceMgr kMgr{&Tmd2725DeviceMgr::Init, &Tmd2725DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "tmd2725", {kMgr}, &Install});

}  // namespace
}  // namespace orv
