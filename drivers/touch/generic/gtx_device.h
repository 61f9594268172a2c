// The GTX touch driver: the generic touch gesture device of each child of "/dev/gtx" with the
// controller operations of the GTX register protocol (drivers/touch/gtx_protocol.h). A command is
// written into the mailbox the IC information names, then its acknowledgement and its completion
// are polled, one poll per call of the step function (a command is written at most 3 times, each
// write followed by at most 30 acknowledgement and 30 completion polls). The operations log under
// "WVD-GTX", the device under "kvw".
#pragma once

#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "drivers/touch/generic/touch_device.h"
#include "drivers/touch/generic/touch_hw_ops.h"
#include "drivers/touch/gtx_protocol.h"
#include "drivers/touch/gtx_steps.h"

namespace orv::wvd_gtx {

inline constexpr char kLogTag[] = "WVD-GTX";

// Lines under its tag, no prefix; a failure ends an operation; only the enabled gestures' blocks.
inline constexpr gtx::StepPolicy kSteps{
    .log = {kLogTag, ""},
    .params_start_failure = "Failed to start to edit gesture params",
    .params_write_failure = "Failed to write gesture params",
    .end_on_failure = true,
    .both_blocks = false,
    .no_command_address = "Cannot get command address",
    .lines_show_tries = true,
    .runs_out_on_last_poll = false,
    .failed_state_ends = true,
};

// The device's, on the driver's context.
class GtxOperations : public touch::HardwareOperations, public gtx::StepOperations {
 public:
  // The gesture-mode entry: up to 8 commands (exit, two parameter blocks of 3, enter) and 2
  // scan-mode waits, each call of them a poll or the step that follows one.
  static constexpr uint32_t kMaxCalls = 8 * kCommandTries * (kAckPolls + kStatePolls + 1) + 2 * (kScanPolls + 1);

  GtxOperations() : gtx::StepOperations(&link(), kSteps) {}

  OrvErr EnterGestureMode(const touch::GestureParams& params) override;
  OrvErr CancelEnterGestureMode() override;
  OrvErr EnterDeepSleepMode() override;
  OrvErr CancelEnterDeepSleepMode() override;
  // One read; completes in one call.
  OrvErr GetScanMode(touch::ScanMode& mode) override;
  OrvErr CancelGetScanMode() override { return kOrvErrNone; }
  OrvErr GetGestureEvent(touch::GestureEvent& event) override;
  uint32_t MaxCalls() const override { return kMaxCalls; }

  OrvErr CancelSendCommand() {
    RestartCommand();
    return kOrvErrNone;
  }
  OrvErr CancelSetGestureParams();
  OrvErr CancelExitGestureMode();

 private:
  gtx::EnterGestureModeState enter_step_ = gtx::EnterGestureModeState::kStart;
  gtx::EnterDeepSleepModeState sleep_step_ = gtx::EnterDeepSleepModeState::kStart;
};

inline constexpr OrvChipDriverInfo kGtxDriver = touch::DriverInfo("/dev/gtx", kLogTag);

class DeviceController : public touch::DeviceController<GtxOperations, kGtxDriver> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kGtxDriver> {};

}  // namespace orv::wvd_gtx
