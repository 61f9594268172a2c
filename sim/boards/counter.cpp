// The counter sensor: a driver without hardware, one sensor per child of "/dev/counter". On the
// example board and on misc (its family).
#include "drivers/misc/counter_device.h"
#include "sim/orv_sim_board.h"

namespace orv {
namespace {

const OrvSimDeviceMgr kMgr{&CounterDeviceMgr::Init, &CounterDeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "counter", {kMgr}});
const OrvSimBoardTable::Entry kOnMisc({"misc", "counter", {kMgr}});

}  // namespace
}  // namespace orv
