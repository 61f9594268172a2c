#include "drivers/touch/generic/gtx_device.h"

namespace orv::wvd_gtx {

namespace {

#define GTX(prio, ...) ORV_LOG_TAG(ANDROID_LOG_##prio, kLogTag, __VA_ARGS__)

bool InGestureScan(touch::ScanMode mode) { return touch::IsGestureScan(mode); }
bool OutOfGestureScan(touch::ScanMode mode) { return !touch::IsGestureScan(mode); }
bool InDeepSleep(touch::ScanMode mode) { return mode == touch::kScanDeepSleep; }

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
  uint8_t value = 0;
  OrvErr err = frames_.ReadScanMode(&value);
  if (err != kOrvErrNone) {
    GTX(ERROR, "Read scan mode failed, err %d", static_cast<int>(err));
    return err;
  }
  mode = value;
  return kOrvErrNone;
}

template <class Step>
OrvErr GtxOperations::PollScanMode(uint32_t* polls, bool (*done)(touch::ScanMode), Step* step, Step final_step) {
  if (*polls > 0) {
    (*polls)--;
  }
  touch::ScanMode mode = 0;
  OrvErr err = GetScanMode(mode);
  if (err != kOrvErrNone) {
    GTX(ERROR, "Failed to get current scan mode, err %d", static_cast<int>(err));
    *step = final_step;
    return err;
  }
  if (done(mode)) {
    return kOrvErrNone;
  }
  if (*polls > 0) {
    return kOrvErrNotReady;
  }
  *step = final_step;
  return kOrvErrTimeout;
}

OrvErr GtxOperations::CancelEnterDeepSleepMode() {
  sleep_step_ = SleepStep::kStart;
  return kOrvErrNone;
}

OrvErr GtxOperations::EnterDeepSleepMode() {
  if (sleep_step_ == SleepStep::kStart) {
    GTX(DEBUG, "Enter deep sleep mode");
    command_step_ = CommandStep::kStart;
    sleep_step_ = SleepStep::kSendSleep;
  }
  if (sleep_step_ == SleepStep::kSendSleep) {
    const uint8_t sleep = 0x01;
    OrvErr err = SendCommand(gtx::kCmdDeepSleep, &sleep, 1, true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX(ERROR, "Failed to send enter-deep-sleep-mode command, err %d", static_cast<int>(err));
      sleep_step_ = SleepStep::kDone;
      return err;
    }
    sleep_polls_ = kScanPolls;
    sleep_step_ = SleepStep::kWaitDeepSleep;
  }
  if (sleep_step_ == SleepStep::kWaitDeepSleep) {
    OrvErr err = PollScanMode(&sleep_polls_, &InDeepSleep, &sleep_step_, SleepStep::kDone);
    if (err != kOrvErrNone) {
      return err;
    }
    sleep_step_ = SleepStep::kDone;
  }
  return kOrvErrNone;
}

OrvErr GtxOperations::CancelExitGestureMode() {
  exit_step_ = ExitStep::kStart;
  return kOrvErrNone;
}

OrvErr GtxOperations::ExitGestureMode() {
  if (exit_step_ == ExitStep::kStart) {
    GTX(DEBUG, "Exit gesture mode");
    command_step_ = CommandStep::kStart;
    exit_step_ = ExitStep::kSend;
  }
  if (exit_step_ == ExitStep::kSend) {
    OrvErr err = SendCommand(gtx::kCmdExitGesture, nullptr, 0, true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX(ERROR, "Send exit gesture mode command failed, err %d", static_cast<int>(err));
      exit_step_ = ExitStep::kDone;
      return err;
    }
    exit_polls_ = kScanPolls;
    exit_step_ = ExitStep::kWaitScan;
  }
  if (exit_step_ == ExitStep::kWaitScan) {
    OrvErr err = PollScanMode(&exit_polls_, &OutOfGestureScan, &exit_step_, ExitStep::kDone);
    if (err != kOrvErrNone) {
      return err;
    }
    exit_step_ = ExitStep::kDone;
  }
  return kOrvErrNone;
}

OrvErr GtxOperations::CancelSetGestureParams() {
  params_step_ = ParamsStep::kStart;
  return kOrvErrNone;
}

OrvErr GtxOperations::SetGestureParams(const uint8_t* block, size_t length) {
  if (params_step_ == ParamsStep::kStart) {
    command_step_ = CommandStep::kStart;
    params_step_ = ParamsStep::kStartEdit;
  }
  OrvErr err = kOrvErrNone;
  if (params_step_ == ParamsStep::kStartEdit) {
    err = SendCommand(gtx::kCmdStartParams, nullptr, 0, true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX(ERROR, "Failed to start to edit gesture params, err %d", static_cast<int>(err));
      params_step_ = ParamsStep::kDone;
      return err;
    }
    params_step_ = ParamsStep::kWrite;
  }
  if (params_step_ == ParamsStep::kWrite) {
    // Written only once the controller has the buffer's address from its IC information.
    err = frames_.Write(ic_info_.param_addr, block, length);
    if (err != kOrvErrNone) {
      GTX(ERROR, "Failed to write gesture params, err %d", static_cast<int>(err));
      params_step_ = ParamsStep::kDone;
      return err;
    }
    command_step_ = CommandStep::kStart;
    params_step_ = ParamsStep::kFlush;
  }
  if (params_step_ == ParamsStep::kFlush) {
    err = SendCommand(gtx::kCmdFlushParams, nullptr, 0, true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX(ERROR, "Failed to flush gesture params, err %d", static_cast<int>(err));
      params_step_ = ParamsStep::kDone;
      return err;
    }
    command_step_ = CommandStep::kStart;
    params_step_ = ParamsStep::kStopEdit;
  }
  if (params_step_ == ParamsStep::kStopEdit) {
    err = SendCommand(gtx::kCmdStopParams, nullptr, 0, true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX(ERROR, "Failed to stop to edit gesture params, err %d", static_cast<int>(err));
    }
    params_step_ = ParamsStep::kDone;
    return err;
  }
  return kOrvErrNone;
}

OrvErr GtxOperations::CancelEnterGestureMode() {
  enter_step_ = EnterStep::kStart;
  return kOrvErrNone;
}

OrvErr GtxOperations::EnterGestureMode(const touch::GestureParams& params) {
  const bool tap = (params.gesture_mask & touch::kGestureTap) != 0;
  const bool long_press = (params.gesture_mask & touch::kGestureLongPress) != 0;
  OrvErr err = kOrvErrNone;
  if (enter_step_ == EnterStep::kStart) {
    GTX(DEBUG, "Enter gesture mode");
    enter_step_ = EnterStep::kReadScanMode;
  }
  if (enter_step_ == EnterStep::kReadScanMode) {
    touch::ScanMode mode = 0;
    err = GetScanMode(mode);
    if (err != kOrvErrNone) {
      GTX(ERROR, "Failed to get current scan mode, err %d", static_cast<int>(err));
      enter_step_ = EnterStep::kDone;
      return err;
    }
    // Already in a gesture scan: it is left first.
    if (touch::IsGestureScan(mode)) {
      exit_step_ = ExitStep::kStart;
      enter_step_ = EnterStep::kExitGestureMode;
    } else {
      command_step_ = CommandStep::kStart;
      enter_step_ = EnterStep::kSendEnter;
    }
  }
  if (enter_step_ == EnterStep::kExitGestureMode) {
    err = ExitGestureMode();
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX(ERROR, "Exit gesture mode failed, err %d", static_cast<int>(err));
      enter_step_ = EnterStep::kDone;
      return err;
    }
    command_step_ = CommandStep::kStart;
    enter_step_ = EnterStep::kSendEnter;
  }
  if (enter_step_ == EnterStep::kSendEnter) {
    // A mask of 4 or more enables nothing.
    const bool known = params.gesture_mask <= (touch::kGestureTap | touch::kGestureLongPress);
    const uint8_t data[2] = {0xFF, gtx::GestureDisableByte(known && tap, known && long_press)};
    err = SendCommand(gtx::kCmdEnterGesture, data, sizeof(data), true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX(ERROR, "Failed to send enter gesture mode command, err %d", static_cast<int>(err));
      enter_step_ = EnterStep::kDone;
      return err;
    }
    enter_polls_ = kScanPolls;
    enter_step_ = EnterStep::kWaitGestureScan;
  }
  if (enter_step_ == EnterStep::kWaitGestureScan) {
    err = PollScanMode(&enter_polls_, &InGestureScan, &enter_step_, EnterStep::kDone);
    if (err != kOrvErrNone) {
      return err;
    }
    params_step_ = ParamsStep::kStart;
    enter_step_ = tap ? EnterStep::kTapParams : long_press ? EnterStep::kLongPressParams : EnterStep::kDone;
  }
  if (enter_step_ == EnterStep::kTapParams) {
    uint8_t block[gtx::kTapBlockSize];
    gtx::BuildTapBlock(params, block);
    err = SetGestureParams(block, sizeof(block));
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX(ERROR, "Failed to set params of single tap to wakeup, err %d", static_cast<int>(err));
      enter_step_ = EnterStep::kDone;
      return err;
    }
    params_step_ = ParamsStep::kStart;
    enter_step_ = long_press ? EnterStep::kLongPressParams : EnterStep::kDone;
  }
  if (enter_step_ == EnterStep::kLongPressParams) {
    uint8_t block[gtx::kLongPressBlockSize];
    gtx::BuildLongPressBlock(params, block);
    err = SetGestureParams(block, sizeof(block));
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX(ERROR, "Failed to set params of long press to wakeup, err %d", static_cast<int>(err));
    }
    enter_step_ = EnterStep::kDone;
    return err;
  }
  return kOrvErrNone;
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
