#include "drivers/touch/generic/gtx_device.h"

namespace orv::wvd_gtx {

namespace {

#define GTX(prio, ...) ORV_LOG_TAG(ANDROID_LOG_##prio, kLogTag, __VA_ARGS__)

using gtx::CommandStep;
using gtx::ExitStep;
using gtx::ParamsStep;
using EnterStep = gtx::EnterGestureModeState;
using SleepStep = gtx::EnterDeepSleepModeState;

}  // namespace

OrvErr GtxOperations::CancelSendCommand() {
  command_step_ = CommandStep::kStart;
  return kOrvErrNone;
}

OrvErr GtxOperations::SendCommand(uint8_t code, const uint8_t* data, size_t count, bool wait) {
  OrvErr loaded = LoadIcInfo();
  if (loaded != kOrvErrNone) {
    GTX(ERROR, "Read ic info failed, err %d", static_cast<int>(loaded));
    GTX(ERROR, "Cannot get command address");
    command_step_ = CommandStep::kDone;
    return kOrvErrUnsupported;
  }
  const uint32_t addr = ic_info_.cmd_addr;
  if (command_step_ == CommandStep::kStart) {
    tries_ = kCommandTries;
    command_step_ = CommandStep::kWrite;
  }
  if (command_step_ == CommandStep::kWrite) {
    GTX(VERBOSE, "SendCommand cmd: 0x%02x", code);
    if (tries_ == 0) {
      GTX(ERROR, "SendCommand cmd(0x%02x) timeout", code);
      command_step_ = CommandStep::kDone;
      return kOrvErrTimeout;
    }
    tries_--;
    uint8_t mailbox[gtx::kMaxMailbox];
    const size_t size = gtx::BuildMailbox(code, data, count, mailbox);
    OrvErr err = frames_.WriteFrame(addr, mailbox, size);
    if (err != kOrvErrNone) {
      GTX(ERROR, "Write command failed, err: %d, retry: %d", static_cast<int>(err), static_cast<int>(tries_));
      return kOrvErrNotReady;
    }
    ack_polls_ = kAckPolls;
    command_step_ = CommandStep::kAck;
  }
  if (command_step_ == CommandStep::kAck) {
    if (ack_polls_ == 0) {
      GTX(ERROR, "Wait command ack timeout, ack: %d, retry: %d", status_[1], static_cast<int>(tries_));
      command_step_ = CommandStep::kWrite;
      return kOrvErrNotReady;
    }
    ack_polls_--;
    OrvErr err = frames_.Read(addr, status_, sizeof(status_));
    if (err != kOrvErrNone) {
      GTX(ERROR, "Read command ack failed, err: %d, retry: %d", static_cast<int>(err), static_cast<int>(tries_));
      command_step_ = CommandStep::kWrite;
      return kOrvErrNotReady;
    }
    const uint8_t ack = status_[1];
    if (ack == 0 || ack == 2) {
      return kOrvErrNotReady;
    }
    if (ack == gtx::kAckChecksumError) {
      GTX(ERROR, "Read ack: checksum error, retry: %d", static_cast<int>(tries_));
      command_step_ = CommandStep::kWrite;
      return kOrvErrNotReady;
    }
    if (ack != gtx::kAckAccepted) {
      GTX(ERROR, "Read unkonw command ack: %d, retry: %d", ack, static_cast<int>(tries_));
      command_step_ = CommandStep::kWrite;
      return kOrvErrNotReady;
    }
    state_polls_ = kStatePolls;
    command_step_ = wait ? CommandStep::kState : CommandStep::kDone;
  }
  if (command_step_ == CommandStep::kState) {
    if (state_polls_ == 0) {
      GTX(ERROR, "Wait command state timeout, state: %d, retry: %d", status_[0], static_cast<int>(tries_));
      command_step_ = CommandStep::kWrite;
      return kOrvErrNotReady;
    }
    state_polls_--;
    OrvErr err = frames_.Read(addr, status_, sizeof(status_));
    if (err != kOrvErrNone) {
      GTX(ERROR, "Read command state failed, err: %d, retry: %d", static_cast<int>(err), static_cast<int>(tries_));
      command_step_ = CommandStep::kWrite;
      return kOrvErrNotReady;
    }
    switch (status_[0]) {
      case 0:
        return kOrvErrNotReady;
      case gtx::kStateDone:
      case gtx::kStateDoneAlt:
        command_step_ = CommandStep::kDone;
        return kOrvErrNone;
      case gtx::kStateChecksumError:
        GTX(ERROR, "SendCommand cmd(0x%02x) checksum error", code);
        command_step_ = CommandStep::kDone;
        return kOrvErrInvalidData;
      case gtx::kStateFailed:
      case gtx::kStateFailedAlt:
        GTX(ERROR, "SendCommand cmd(0x%02x) failed", code);
        command_step_ = CommandStep::kDone;
        return kOrvErrInvalidData;
      default:
        GTX(ERROR, "Read unkonw command, state: %d", status_[0]);
        return kOrvErrNotReady;
    }
  }
  return kOrvErrNone;
}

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
