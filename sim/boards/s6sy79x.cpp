// The S6SY79X touch controller on the touch bus "spi1" behind chip select 7, its interrupt on line
// 47 and its interrupt pin "s6sy79x_intr" held low, the single tap only. As it enters its gesture
// scan it holds a tap already, which the driver's read 1 ms after its enable finds: no edge of its
// line comes. On touch, where its fixed priority 0 makes it the one type-34 sensor at 0.
#include "drivers/touch/s6sy79x_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_s6sy79x.h"
#include "sim/orv_sim_touch.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimS6sy79x>();
  chip->SetTapOnScan(OrvSimS6sy79x::kBoardTapReport);
  board->AddGpioPin("s6sy79x_intr", 0);
  OrvSimAddTouchChip(board, {chip, 7, 47, nullptr});
}

const OrvSimDeviceMgr kMgr{&s6sy79x::DeviceMgr::Init, &s6sy79x::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnTouch({"touch", "s6sy79x", {kMgr}, &Install});

}  // namespace
}  // namespace orv
