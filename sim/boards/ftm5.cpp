// The FTM5 touch controller on the touch bus "spi1" behind chip select 6, its interrupt on line 46,
// both gestures, playing the boards' gestures once in its low-power scan: a single tap, then a long
// press. On touch.
#include <cstdint>

#include "drivers/touch/ftm5_device.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_fst2.h"
#include "sim/orv_sim_touch.h"

namespace orv {
namespace {

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimFst2>(OrvSimFst2::Variant::kFtm5);
  OrvSimAddTouchChip(board, {chip, 6, 46, [chip](uint64_t now_ns) { chip->Tick(now_ns); }});
}

const OrvSimDeviceMgr kMgr{&ftm5::DeviceMgr::Init, &ftm5::DeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnTouch({"touch", "ftm5", {kMgr}, &Install});

}  // namespace
}  // namespace orv
