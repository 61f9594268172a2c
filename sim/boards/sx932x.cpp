// The SX932X capacitive proximity chip on I2C bus "i2c1" at 0x28, its interrupt on line 51, with
// something that comes near its phase 1 and goes away again every second: DIFF rises above the
// threshold of phases 0 and 1 (800 for "prox_threshold01" 40) with a close event, then falls below
// it with a far event. Phase 2 sees nothing. On the example board and on misc.
#include <chrono>
#include <cstdint>

#include "drivers/misc/sx932x_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_sx932x.h"

namespace orv {
namespace {

constexpr uint32_t kLine = 51;

void Install(OrvSimBoard* board) {
  auto* sar = board->Make<OrvSimSx932x>();
  board->AddI2cChip("i2c1", 0x28, sar);
  board->AddIntrLine(sar, kLine);
  sar->SetPhase(2, {.use = 2000, .avg = 1990, .diff = 10, .offset = {3, 40}});
  board->AddScene(std::chrono::seconds(1), [sar](uint64_t n) {
    const bool near = n % 2 == 0;
    const auto diff = static_cast<int16_t>(near ? 1200 : 150);
    sar->SetPhase(1, {.use = static_cast<int16_t>(2000 + diff), .avg = 2000, .diff = diff, .offset = {3, 40}});
    sar->SetStatus(near ? 0x02 : 0x00);
    (void)sar->Event(near ? OrvSimSx932x::kIrqClose : OrvSimSx932x::kIrqFar);
  });
}

const OrvSimDeviceMgr kMgr{&sx932x::DeviceMgr::Init, &sx932x::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "sx932x", {kMgr}, &Install});
const OrvSimBoardTable::Entry kOnMisc({"misc", "sx932x", {kMgr}, &Install});

}  // namespace
}  // namespace orv
