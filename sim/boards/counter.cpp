// The counter sensor: a driver without hardware, one sensor per child of "/dev/counter". On the
// example board.
#include "drivers/misc/counter_device.h"
#include "sim/orv_sim_board.h"

namespace orv {
namespace {

const OrvSimDeviceMgr kMgr{&CounterDeviceMgr::Init, &CounterDeviceMgr::Deinit};

const OrvSimBoardTable::Entry kOnExample({"example", "counter", {kMgr}});

}  // namespace
}  // namespace orv
