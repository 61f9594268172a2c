// The FT3658 touch controller on the touch bus "spi1" behind chip select 4, its interrupt on line
// 44, configured for the long press only, which it plays once in its gesture mode. On touch, where
// its fixed priority 0 makes it the one type-55 sensor at 0.
#include <cstdint>

#include "drivers/touch/ft3658_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_ft3658.h"
#include "sim/orv_sim_touch.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimFt3658>();
  OrvSimAddTouchChip(board, {chip, 4, 44, [chip](uint64_t now_ns) { chip->Tick(now_ns); }});
}

const OrvSimDeviceMgr kMgr{&ft3658::DeviceMgr::Init, &ft3658::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnTouch({"touch", "ft3658", {kMgr}, &Install});

}  // namespace
}  // namespace orv
