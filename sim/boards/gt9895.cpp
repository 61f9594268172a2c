// The GT9895 touch controller (a GTX chip) on the touch bus "spi1" behind chip select 2, its
// interrupt on line 42, configured for the single tap only, which it plays once in its gesture
// scan. On the example board, where its fixed priority 0 makes it the one type-34 sensor at 0.
#include <cstdint>

#include "drivers/touch/gt9895_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_gtx.h"
#include "sim/orv_sim_touch.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimGtx>();
  OrvSimAddTouchChip(board, {chip, 2, 42, [chip](uint64_t now_ns) { chip->Tick(now_ns); }});
}

const OrvSimDeviceMgr kMgr{&gt9895::DeviceMgr::Init, &gt9895::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "gt9895", {kMgr}, &Install});

}  // namespace
}  // namespace orv
