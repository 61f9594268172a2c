#include "drivers/touch/gtx_steps.h"

namespace orv::gtx {

namespace {

bool InGestureScan(ScanMode mode) { return IsGestureScan(mode); }
bool OutOfGestureScan(ScanMode mode) { return !IsGestureScan(mode); }
bool InDeepSleep(ScanMode mode) { return mode == ScanMode::kDeepSleep; }

}  // namespace

#define GTX_STEP_LOG(prio, format, ...) TOUCH_LOG(policy_.log, prio, format __VA_OPT__(, ) __VA_ARGS__)

OrvErr StepOperations::ReadScanMode(ScanMode* mode) {
  uint8_t value = 0;
  OrvErr err = frames_.ReadScanMode(&value);
  if (err != kOrvErrNone) {
    GTX_STEP_LOG(ERROR, "Read scan mode failed, err %d", static_cast<int>(err));
    return err;
  }
  *mode = static_cast<ScanMode>(value);
  return kOrvErrNone;
}

template <class Step>
OrvErr StepOperations::PollScanMode(uint32_t* polls, bool (*done)(ScanMode), Step* step, Step final_step) {
  if (*polls > 0) {
    (*polls)--;
  }
  ScanMode mode = ScanMode::kNormal;
  OrvErr err = ReadScanMode(&mode);
  if (err != kOrvErrNone) {
    GTX_STEP_LOG(ERROR, "Failed to get current scan mode, err %d", static_cast<int>(err));
    Failed(step, final_step);
    return err;
  }
  if (done(mode)) {
    return kOrvErrNone;
  }
  if (*polls > 0) {
    return kOrvErrNotReady;
  }
  Failed(step, final_step);
  return kOrvErrTimeout;
}

OrvErr StepOperations::EnterDeepSleep(EnterDeepSleepModeState& state) {
  using State = EnterDeepSleepModeState;
  if (state == State::kStart) {
    GTX_STEP_LOG(DEBUG, "Enter deep sleep mode");
    RestartCommand();
    state = State::kSendSleep;
  }
  if (state == State::kSendSleep) {
    const uint8_t sleep = 0x01;
    OrvErr err = SendCommand(kCmdDeepSleep, &sleep, 1, true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "Failed to send enter-deep-sleep-mode command, err %d", static_cast<int>(err));
      Failed(&state, State::kDone);
      return err;
    }
    sleep_polls_ = kScanPolls;
    state = State::kWaitDeepSleep;
  }
  if (state == State::kWaitDeepSleep) {
    OrvErr err = PollScanMode(&sleep_polls_, &InDeepSleep, &state, State::kDone);
    if (err != kOrvErrNone) {
      return err;
    }
    state = State::kDone;
  }
  return kOrvErrNone;
}

OrvErr StepOperations::ExitGestureMode() {
  if (exit_step_ == ExitStep::kStart) {
    GTX_STEP_LOG(DEBUG, "Exit gesture mode");
    RestartCommand();
    exit_step_ = ExitStep::kSend;
  }
  if (exit_step_ == ExitStep::kSend) {
    OrvErr err = SendCommand(kCmdExitGesture, nullptr, 0, true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "Send exit gesture mode command failed, err %d", static_cast<int>(err));
      exit_step_ = ExitStep::kDone;
      return err;
    }
    exit_polls_ = kScanPolls;
    exit_step_ = ExitStep::kWaitScan;
  }
  if (exit_step_ == ExitStep::kWaitScan) {
    // The exit ends whatever its wait gives.
    OrvErr err = PollScanMode(&exit_polls_, &OutOfGestureScan, &exit_step_, ExitStep::kDone);
    if (err != kOrvErrNotReady) {
      exit_step_ = ExitStep::kDone;
    }
    return err;
  }
  return kOrvErrNone;
}

OrvErr StepOperations::SetGestureParams(const uint8_t* block, size_t length) {
  if (params_step_ == ParamsStep::kStart) {
    RestartCommand();
    params_step_ = ParamsStep::kStartEdit;
  }
  OrvErr err = kOrvErrNone;
  if (params_step_ == ParamsStep::kStartEdit) {
    err = SendCommand(kCmdStartParams, nullptr, 0, true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "%s, err %d", policy_.params_start_failure, static_cast<int>(err));
      Failed(&params_step_, ParamsStep::kDone);
      return err;
    }
    params_step_ = ParamsStep::kWrite;
  }
  if (params_step_ == ParamsStep::kWrite) {
    // Written only once the controller has the buffer's address from its IC information.
    err = frames_.Write(ic_info_.param_addr, block, length);
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "%s, err %d", policy_.params_write_failure, static_cast<int>(err));
      Failed(&params_step_, ParamsStep::kDone);
      return err;
    }
    RestartCommand();
    params_step_ = ParamsStep::kFlush;
  }
  if (params_step_ == ParamsStep::kFlush) {
    err = SendCommand(kCmdFlushParams, nullptr, 0, true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "Failed to flush gesture params, err %d", static_cast<int>(err));
      Failed(&params_step_, ParamsStep::kDone);
      return err;
    }
    RestartCommand();
    params_step_ = ParamsStep::kStopEdit;
  }
  if (params_step_ == ParamsStep::kStopEdit) {
    err = SendCommand(kCmdStopParams, nullptr, 0, true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "Failed to stop to edit gesture params, err %d", static_cast<int>(err));
      Failed(&params_step_, ParamsStep::kDone);
      return err;
    }
    params_step_ = ParamsStep::kDone;
  }
  return kOrvErrNone;
}

OrvErr StepOperations::EnterGesture(EnterGestureModeState& state, const touch::GestureParams& params, bool tap,
                                    bool long_press, uint8_t disable_byte) {
  using State = EnterGestureModeState;
  const bool write_tap = policy_.both_blocks || tap;
  const bool write_long_press = policy_.both_blocks || long_press;
  OrvErr err = kOrvErrNone;
  if (state == State::kStart) {
    GTX_STEP_LOG(DEBUG, "Enter gesture mode");
    state = State::kReadScanMode;
  }
  if (state == State::kReadScanMode) {
    ScanMode mode = ScanMode::kNormal;
    err = ReadScanMode(&mode);
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "Failed to get current scan mode, err %d", static_cast<int>(err));
      Failed(&state, State::kDone);
      return err;
    }
    // Already in a gesture scan: it is left first.
    if (IsGestureScan(mode)) {
      exit_step_ = ExitStep::kStart;
      state = State::kExitGestureMode;
    } else {
      RestartCommand();
      state = State::kSendEnter;
    }
  }
  if (state == State::kExitGestureMode) {
    err = ExitGestureMode();
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "Exit gesture mode failed, err %d", static_cast<int>(err));
      Failed(&state, State::kDone);
      return err;
    }
    RestartCommand();
    state = State::kSendEnter;
  }
  if (state == State::kSendEnter) {
    const uint8_t data[2] = {0xFF, disable_byte};
    err = SendCommand(kCmdEnterGesture, data, sizeof(data), true);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "Failed to send enter gesture mode command, err %d", static_cast<int>(err));
      Failed(&state, State::kDone);
      return err;
    }
    enter_polls_ = kScanPolls;
    state = State::kWaitGestureScan;
  }
  if (state == State::kWaitGestureScan) {
    err = PollScanMode(&enter_polls_, &InGestureScan, &state, State::kDone);
    if (err != kOrvErrNone) {
      return err;
    }
    params_step_ = ParamsStep::kStart;
    state = write_tap ? State::kTapParams : write_long_press ? State::kLongPressParams : State::kDone;
  }
  if (state == State::kTapParams) {
    uint8_t block[kTapBlockSize];
    BuildTapBlock(params, block);
    err = SetGestureParams(block, sizeof(block));
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "Failed to set params of single tap to wakeup, err %d", static_cast<int>(err));
      Failed(&state, State::kDone);
      return err;
    }
    params_step_ = ParamsStep::kStart;
    state = write_long_press ? State::kLongPressParams : State::kDone;
  }
  if (state == State::kLongPressParams) {
    uint8_t block[kLongPressBlockSize];
    BuildLongPressBlock(params, block);
    err = SetGestureParams(block, sizeof(block));
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      GTX_STEP_LOG(ERROR, "Failed to set params of long press to wakeup, err %d", static_cast<int>(err));
      Failed(&state, State::kDone);
      return err;
    }
    state = State::kDone;
  }
  return kOrvErrNone;
}

}  // namespace orv::gtx
