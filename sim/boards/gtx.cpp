// The GTX touch controller on the touch bus "spi1" behind chip select 1, its interrupt on line 41,
// playing the boards' gestures once in its gesture scan: a single tap, then a long press. On
// touch.
#include <cstdint>

#include "drivers/touch/generic/gtx_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_gtx.h"
#include "sim/orv_sim_touch.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimGtx>();
  OrvSimAddTouchChip(board, {chip, 1, 41, [chip](uint64_t now_ns) { chip->Tick(now_ns); }});
}

const OrvSimDeviceMgr kMgr{&wvd_gtx::DeviceMgr::Init, &wvd_gtx::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnTouch({"touch", "gtx", {kMgr}, &Install});

}  // namespace
}  // namespace orv
