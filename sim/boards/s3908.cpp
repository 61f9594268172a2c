// The S3908 touch controller on the touch bus "spi1" behind chip select 3, its interrupt on line
// 43, playing the boards' gestures once the wake-up gestures are set: a single tap, then a long
// press. On touch. Both S3908 drivers serve "/dev/s3908", so the board registers one switch there:
// at "Buses Ready" it reads the node's "driver": "device" runs the self-contained driver
// (s3908::S3908DeviceMgr), anything else the generic one (wvd_s3908::DeviceMgr), which the touch
// board's registry uses.
#include <cstdint>
#include <cstring>

#include "drivers/touch/generic/s3908_device.h"
#include "drivers/touch/s3908_device.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_node.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_s3908.h"
#include "sim/orv_sim_touch.h"

namespace orv {
namespace {

// Which of the two drivers the switch started; read and written where the device-manager list
// runs its managers, one at a time.
void (*running_deinit)() = nullptr;

bool WantsDevice() {
  refcount::reffed_ptr<OrvRegistryNode> node;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  if (registry == nullptr || registry->FindNodeByPath("/dev/s3908", &node) != kOrvErrNone) {
    return false;
  }
  OrvRegistryPropValue driver;
  return node->GetPropValue("driver", &driver) == kOrvErrNone && driver.text() != nullptr &&
         std::strcmp(driver.text(), "device") == 0;
}

OrvErr SwitchInit() {
  const bool device = WantsDevice();
  running_deinit = device ? &s3908::S3908DeviceMgr::Deinit : &wvd_s3908::DeviceMgr::Deinit;
  return device ? s3908::S3908DeviceMgr::Init() : wvd_s3908::DeviceMgr::Init();
}

void SwitchDeinit() {
  if (running_deinit != nullptr) {
    running_deinit();
    running_deinit = nullptr;
  }
}

void Install(OrvSimBoard* board) {
  auto* chip = board->Make<OrvSimS3908>();
  OrvSimAddTouchChip(board, {chip, 3, 43, [chip](uint64_t now_ns) { chip->Tick(now_ns); }});
}

const OrvSimDeviceMgr kSwitch{&SwitchInit, &SwitchDeinit};

const OrvSimBoardTable::Entry kOnTouch({"touch", "s3908", {kSwitch}, &Install});

}  // namespace
}  // namespace orv
