/*
 * Drives the controller through gesture entry, gesture exit, parameter writes and deep sleep as
 * resumable steps that never wait in place. A method goes as far as it can in one call and returns
 * kOrvErrNotReady when the controller needs more time; the caller then calls again with the same
 * arguments. SendCommand is the base layer, and the larger operations chain it with PollScanMode.
 * They all share one command step and one set of counters, so only one operation may be under way
 * at a time, and RestartCommand must come before each new command. The policy selects log wording
 * and when tries or polls run out.
 */
#include "drivers/touch/gtx_steps.h"

namespace orv::gtx {

namespace {

// Plain functions, so that PollScanMode can take the condition it waits for as a pointer.
bool InGestureScan(ScanMode mode) { return IsGestureScan(mode); }
bool OutOfGestureScan(ScanMode mode) { return !IsGestureScan(mode); }
bool InDeepSleep(ScanMode mode) { return mode == ScanMode::kDeepSleep; }

}  // namespace

// Uses policy_, so it works only inside StepOperations members. __VA_OPT__ drops the comma when a
// format has no arguments.
#define GTX_STEP_LOG(prio, format, ...) TOUCH_LOG(policy_.log, prio, format __VA_OPT__(, ) __VA_ARGS__)

// A command's failure line: `with_tries` where the policy's lines show the tries left (its last
// %d), `without` otherwise.
#define GTX_COMMAND_LOGE(with_tries, without, ...)                                           \
  do {                                                                                      \
    if (policy_.lines_show_tries) {                                                         \
      GTX_STEP_LOG(ERROR, with_tries, __VA_ARGS__ __VA_OPT__(, ) static_cast<int>(tries_)); \
    } else {                                                                                \
      GTX_STEP_LOG(ERROR, without __VA_OPT__(, ) __VA_ARGS__);                             \
    }                                                                                       \
  } while (0)

// Ends one attempt, not necessarily the command. With tries left the next call writes the mailbox
// again. With none left, the command times out here if runs_out_on_last_poll is set; otherwise it
// returns to kWrite, and the next call finds tries_ at 0 and reports the timeout there.
OrvErr StepOperations::FailAttempt() {
  if (tries_ > 0 || !policy_.runs_out_on_last_poll) {
    command_step_ = CommandStep::kWrite;
    return kOrvErrNotReady;
  }
  command_step_ = CommandStep::kDone;
  return kOrvErrTimeout;
}

// Writes the mailbox, polls its acknowledgement and, if wait is set, its state. The steps are
// consecutive ifs, so one call can write and read both when the controller answers quickly. The
// mailbox is rebuilt from the arguments on each attempt, so they must stay the same until the
// result is no longer kOrvErrNotReady. Once the step is kDone, a further call sends nothing and
// returns kOrvErrNone, which is why callers restart the command first.
OrvErr StepOperations::SendCommand(uint8_t code, const uint8_t* data, size_t count, bool wait) {
  // Asked for on every call, before the step is looked at, since the mailbox address comes from
  // the IC information.
  OrvErr loaded = LoadIcInfo();
  if (loaded != kOrvErrNone) {
    GTX_STEP_LOG(ERROR, "Read ic info failed, err %d", static_cast<int>(loaded));
    GTX_STEP_LOG(ERROR, "%s", policy_.no_command_address);
    command_step_ = CommandStep::kDone;
    return kOrvErrUnsupported;
  }
  const uint32_t addr = ic_info_.cmd_addr;
  // Decides when a poll budget is spent. With a budget of 3, the late form reads three times and
  // fails the attempt on the fourth call, before reading; the other form fails it right after the
  // third read.
  const bool late = !policy_.runs_out_on_last_poll;
  if (command_step_ == CommandStep::kStart) {
    tries_ = kCommandTries;
    command_step_ = CommandStep::kWrite;
  }
  if (command_step_ == CommandStep::kWrite) {
    if (policy_.lines_show_tries) {
      GTX_STEP_LOG(VERBOSE, "SendCommand cmd: 0x%02x", code);
    }
    // Only where the tries run out on the call after the last attempt.
    if (tries_ == 0) {
      GTX_STEP_LOG(ERROR, "SendCommand cmd(0x%02x) timeout", code);
      command_step_ = CommandStep::kDone;
      return kOrvErrTimeout;
    }
    // Counted before the write, so a failed transfer uses up a try as well.
    tries_--;
    uint8_t mailbox[kMaxMailbox];
    const size_t size = BuildMailbox(code, data, count, mailbox);
    OrvErr err = frames_.WriteFrame(addr, mailbox, size);
    if (err != kOrvErrNone) {
      GTX_COMMAND_LOGE("Write command failed, err: %d, retry: %d", "Write command failed, err %d", static_cast<int>(err));
      return FailAttempt();
    }
    // Each attempt gets a fresh acknowledgement budget, and the first poll follows in this same
    // call.
    ack_polls_ = kAckPolls;
    command_step_ = CommandStep::kAck;
  }
  if (command_step_ == CommandStep::kAck) {
    if (late && ack_polls_ == 0) {
      GTX_COMMAND_LOGE("Wait command ack timeout, ack: %d, retry: %d", "Wait command ack timeout, ack: %d", status_[1]);
      return FailAttempt();
    }
    ack_polls_--;
    // Reads back the start of the mailbox just written, where the controller puts its state in
    // byte 0 and its acknowledgement in byte 1. BuildMailbox sent both as 0, so 0 means no answer
    // yet.
    OrvErr err = frames_.Read(addr, status_, sizeof(status_));
    if (err != kOrvErrNone) {
      GTX_COMMAND_LOGE("Read command ack failed, err: %d, retry: %d", "Read command ack failed, err %d",
                       static_cast<int>(err));
      return FailAttempt();
    }
    const uint8_t ack = status_[1];
    // An acknowledgement of 2 is waited out just like 0; any other value settles the attempt.
    if (ack == 0 || ack == 2) {
      if (late || ack_polls_ > 0) {
        return kOrvErrNotReady;
      }
      GTX_COMMAND_LOGE("Wait command ack timeout, ack: %d, retry: %d", "Wait command ack timeout, ack: %d", ack);
      return FailAttempt();
    }
    if (ack == kAckChecksumError) {
      GTX_COMMAND_LOGE("Read ack: checksum error, retry: %d", "Read ack: checksum error");
      return FailAttempt();
    }
    if (ack != kAckAccepted) {
      GTX_COMMAND_LOGE("Read unkonw command ack: %d, retry: %d", "Read unkonw command ack: %d", ack);
      return FailAttempt();
    }
    state_polls_ = kStatePolls;
    // Without wait, acceptance is enough and the outcome of the command is not looked at.
    if (!wait) {
      command_step_ = CommandStep::kDone;
      return kOrvErrNone;
    }
    command_step_ = CommandStep::kState;
  }
  if (command_step_ == CommandStep::kState) {
    if (late && state_polls_ == 0) {
      GTX_COMMAND_LOGE("Wait command state timeout, state: %d, retry: %d", "Wait command state timeout, state: %d",
                       status_[0]);
      return FailAttempt();
    }
    state_polls_--;
    OrvErr err = frames_.Read(addr, status_, sizeof(status_));
    if (err != kOrvErrNone) {
      GTX_COMMAND_LOGE("Read command state failed, err: %d, retry: %d", "Read command state failed, err %d",
                       static_cast<int>(err));
      return FailAttempt();
    }
    const uint8_t state = status_[0];
    if (state == kStateDone || state == kStateDoneAlt) {
      command_step_ = CommandStep::kDone;
      return kOrvErrNone;
    }
    // With this policy a reported failure ends the command at once, without going through
    // FailAttempt, so the remaining tries are not used. Without it, failure states are polled like
    // a pending one, and the command is written again when the polls run out.
    if (policy_.failed_state_ends) {
      switch (state) {
        case 0:
          return kOrvErrNotReady;
        case kStateChecksumError:
          GTX_STEP_LOG(ERROR, "SendCommand cmd(0x%02x) checksum error", code);
          command_step_ = CommandStep::kDone;
          return kOrvErrInvalidData;
        case kStateFailed:
        case kStateFailedAlt:
          GTX_STEP_LOG(ERROR, "SendCommand cmd(0x%02x) failed", code);
          command_step_ = CommandStep::kDone;
          return kOrvErrInvalidData;
        // An unknown state is logged on each poll but does not end the wait.
        default:
          GTX_STEP_LOG(ERROR, "Read unkonw command, state: %d", state);
          return kOrvErrNotReady;
      }
    }
    // Any other state is waited for, whatever it says.
    if (state != 0x00 && state != kStateFailedAlt) {
      GTX_STEP_LOG(ERROR, "Read unkonw command state: %d", state);
    }
    if (late || state_polls_ > 0) {
      return kOrvErrNotReady;
    }
    GTX_COMMAND_LOGE("Wait command state timeout, state: %d, retry: %d", "Wait command state timeout, state: %d", state);
    return FailAttempt();
  }
  return kOrvErrNone;
}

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

// Makes one read per call and compares it with the wanted condition. The count drops before the
// read, so a budget of 1 still gets its read and times out in that same call if the mode does not
// fit. On success the step is left alone and the caller moves it on; on a read error or timeout it
// is handed to Failed with final_step.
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

// The caller owns state and starts it at kStart; the command step and the poll count live in this
// object. The sleep command being done is not taken as proof: success needs the scan mode to read
// kDeepSleep as well.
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
    // Set once on leaving the send step, so that repeated calls in the wait step count down one
    // budget.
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

// Unlike the two Enter operations, this keeps its step in a member, so a caller must set
// exit_step_ to kStart first. Left at kDone, it would return kOrvErrNone without sending anything.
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
    // Only kOrvErrNotReady keeps the wait step alive for another call.
    if (err != kOrvErrNotReady) {
      exit_step_ = ExitStep::kDone;
    }
    return err;
  }
  return kOrvErrNone;
}

// Brackets the block write between a start and a stop command, with a flush in between. block is
// used only in the write step, but that step may come several calls after the first, so the caller
// must supply the same content each time.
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
    // The start command left the shared command step at kDone; without a restart the flush would
    // be skipped and still count as done.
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

// Leaves a running gesture scan if there is one, sends the enter command, waits for the scan mode
// to follow, and then writes the parameter blocks. The controller is therefore already in gesture
// scan when its parameters arrive. tap and long_press choose only which blocks are written; what
// the controller enables is in disable_byte, so the caller must keep them in agreement.
OrvErr StepOperations::EnterGesture(EnterGestureModeState& state, const touch::GestureParams& params, bool tap,
                                    bool long_press, uint8_t disable_byte) {
  using State = EnterGestureModeState;
  // both_blocks writes a gesture's parameters even when that gesture is not requested.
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
      // The exit may have run before and stopped at kDone, so its step is reset here.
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
    // The exit used the shared command step, which has to be reset before the enter command can be
    // sent.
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
    // With neither block to write, entry is complete here and this call returns success.
    state = write_tap ? State::kTapParams : write_long_press ? State::kLongPressParams : State::kDone;
  }
  if (state == State::kTapParams) {
    // Built again on each call while this step lasts, as the array does not outlive the call;
    // params must therefore not change between calls.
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
    // SetGestureParams ended at kDone for the tap block; without this reset the long-press block
    // would be reported as set without being written.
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
