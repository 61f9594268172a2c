#include "drivers/touch/generic/gtx_device.h"

namespace orv::wvd_gtx {

namespace {

#define GTX(prio, ...) ORV_LOG_TAG(ANDROID_LOG_##prio, kLogTag, __VA_ARGS__)

using gtx::ExitStep;
using gtx::ParamsStep;
using EnterStep = gtx::EnterGestureModeState;
using SleepStep = gtx::EnterDeepSleepModeState;

}  // namespace

OrvErr GtxOperations::GetScanMode(touch::ScanMode& mode) {
  gtx::ScanMode read = gtx::ScanMode::kNormal;
  OrvErr err = ReadScanMode(&read);
  if (err == kOrvErrNone) {
    mode = static_cast<touch::ScanMode>(read);
  }
  return err;
}

OrvErr GtxOperations::CancelEnterDeepSleepMode() {
  sleep_step_ = SleepStep::kStart;
  return kOrvErrNone;
}

OrvErr GtxOperations::EnterDeepSleepMode() { return EnterDeepSleep(sleep_step_); }

OrvErr GtxOperations::CancelExitGestureMode() {
  exit_step_ = ExitStep::kStart;
  return kOrvErrNone;
}

OrvErr GtxOperations::CancelSetGestureParams() {
  params_step_ = ParamsStep::kStart;
  return kOrvErrNone;
}

OrvErr GtxOperations::CancelEnterGestureMode() {
  enter_step_ = EnterStep::kStart;
  return kOrvErrNone;
}

OrvErr GtxOperations::EnterGestureMode(const touch::GestureParams& params) {
  const bool tap = (params.gesture_mask & touch::kGestureTap) != 0;
  const bool long_press = (params.gesture_mask & touch::kGestureLongPress) != 0;
  // A mask of 4 or more enables nothing.
  const bool known = params.gesture_mask <= (touch::kGestureTap | touch::kGestureLongPress);
  return EnterGesture(enter_step_, params, tap, long_press, gtx::GestureDisableByte(known && tap, known && long_press));
}

OrvErr GtxOperations::GetGestureEvent(touch::GestureEvent& event) {
  OrvErr err = LoadIcInfo();
  if (err != kOrvErrNone) {
    GTX(ERROR, "Read ic info failed, err %d", static_cast<int>(err));
    GTX(ERROR, "GetGestureEvent: ic info is not ready");
    return err;
  }
  uint8_t raw[gtx::kEventSize] = {};
  err = frames_.Read(ic_info_.event_addr, raw, sizeof(raw));
  if (err != kOrvErrNone) {
    GTX(ERROR, "GetGestureEvent: failed to read event");
    return err;
  }
  gtx::Event read;
  switch (gtx::DecodeEvent(raw, &read)) {
    case gtx::EventCheck::kBadChecksum:
      GTX(ERROR, "GetGestureEvent: invalid checksum");
      err = kOrvErrInvalidData;
      break;
    case gtx::EventCheck::kNotGesture:
      GTX(ERROR, "GetGestureEvent: not gesture event");
      err = kOrvErrInvalidData;
      break;
    case gtx::EventCheck::kGesture:
      event.x = read.x;
      event.y = read.y;
      event.orientation = read.orientation;
      event.size_a = static_cast<float>(read.size17) / 10.0f;
      event.size_b = static_cast<float>(read.size15) / 10.0f;
      if (read.code == gtx::kCodeLongPress || read.code == gtx::kCodeLongPressAlt) {
        event.type = touch::kGestureLongPress;
      } else if (read.code == gtx::kCodeTap) {
        event.type = touch::kGestureTap;
      }
      break;
  }
  // The event is cleared whatever it held; a failed clear shows as the same event next time.
  const uint8_t clear = 0x00;
  (void)frames_.WriteFrame(ic_info_.event_addr, &clear, 1);
  return err;
}

}  // namespace orv::wvd_gtx
