// The GTX step operations both GTX drivers share (the generic GTX operations and the GT9895): the
// gesture-mode exit and entry with their parameter blocks, and the deep-sleep entry, each resumed
// at its named state call after call. What the two drivers do differently is their policy: where
// their lines go, the parameter blocks' lines, whether a failure ends an operation or leaves it
// where it failed, which blocks the entry writes, and how the mailbox command words its lines and
// meets a command that runs out of polls or fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "drivers/touch/gesture_params.h"
#include "drivers/touch/gtx_protocol.h"

namespace orv::gtx {

// The controller's scan modes (a value it reports that none names passes as it is).
enum class ScanMode : uint32_t { kNormal = 2, kGesture = 3, kGestureLowPower = 4, kDeepSleep = 5 };
inline bool IsGestureScan(ScanMode mode) { return mode == ScanMode::kGesture || mode == ScanMode::kGestureLowPower; }

struct StepPolicy {
  // The tag and prefix of every line.
  Log log;
  // A parameter block's edit that does not start, and its write (one %d, the error).
  const char* params_start_failure;
  const char* params_write_failure;
  // A failure ends the operation (its state done); otherwise it stays where it failed.
  bool end_on_failure;
  // The entry writes both parameter blocks whatever the gestures; otherwise only the enabled
  // gestures' blocks.
  bool both_blocks;
  // The mailbox command's line when the IC information cannot be read.
  const char* no_command_address;
  // The command's failure lines end with the tries left ("..., retry: N"; their errors after
  // "err: ") and each write logs its code.
  bool lines_show_tries;
  // The call of the last acknowledgement or state poll fails the attempt, and the last attempt's
  // failure ends the command (16); otherwise the call after the last poll or attempt does.
  bool runs_out_on_last_poll;
  // A checksum-error or failed state ends the command (15); otherwise it is polled on like any
  // state that is not done.
  bool failed_state_ends;
};

// On the driver's context.
class StepOperations {
 public:
  static constexpr uint32_t kScanPolls = 30;
  // A command is written at most 3 times, each write followed by at most 30 acknowledgement and 30
  // state polls.
  static constexpr uint32_t kCommandTries = 3;
  static constexpr uint32_t kAckPolls = 30;
  static constexpr uint32_t kStatePolls = 30;

  StepOperations(touch::SpiLink* link, const StepPolicy& policy) : frames_(link, policy.log), policy_(policy) {}
  virtual ~StepOperations() = default;

  // The gesture mode's entry for the gestures `tap` and `long_press` (the command's disable byte
  // from `known_tap` and `known_long_press`), with the parameter blocks of `params`.
  OrvErr EnterGesture(EnterGestureModeState& state, const touch::GestureParams& params, bool tap, bool long_press,
                      uint8_t disable_byte);
  OrvErr EnterDeepSleep(EnterDeepSleepModeState& state);
  OrvErr ExitGestureMode();
  OrvErr SetGestureParams(const uint8_t* block, size_t length);
  // The scan mode as the controller reports it; a failed read is logged.
  OrvErr ReadScanMode(ScanMode* mode);
  // The mailbox step of command `code` with `count` data bytes, waiting for its completion when
  // `wait`: 0 done, 12 call again, 8 when the IC information cannot be read, 16 once the tries ran
  // out, 15 for a failed state where the policy ends on one.
  OrvErr SendCommand(uint8_t code, const uint8_t* data, size_t count, bool wait);
  // The next SendCommand writes its command afresh.
  void RestartCommand() { command_step_ = CommandStep::kStart; }

  const IcInfo& ic_info() const { return ic_info_; }

 protected:
  // Reads the IC information once; kept for the object's life once it was sound.
  OrvErr LoadIcInfo() { return ic_info_.length != 0 ? kOrvErrNone : frames_.ReadIcInfo(&ic_info_); }

  Frames frames_;
  IcInfo ic_info_;
  ExitStep exit_step_ = ExitStep::kStart;
  ParamsStep params_step_ = ParamsStep::kStart;

 private:
  // One poll of a scan-mode wait: 12 while `polls` remain and the mode is not yet what `done`
  // wants, 16 once they ran out; a failure ends the operation at `final_step` where the policy
  // says so.
  template <class Step>
  OrvErr PollScanMode(uint32_t* polls, bool (*done)(ScanMode), Step* step, Step final_step);
  // `step` = `final_step` where a failure ends the operation.
  template <class Step>
  void Failed(Step* step, Step final_step) const {
    if (policy_.end_on_failure) {
      *step = final_step;
    }
  }

  // An attempt that failed: another write while the policy lets one come (12), else 16.
  OrvErr FailAttempt();

  const StepPolicy& policy_;
  // The status as last read: state, acknowledgement.
  uint8_t status_[2] = {};
  uint32_t tries_ = kCommandTries;
  uint32_t ack_polls_ = kAckPolls;
  uint32_t state_polls_ = kStatePolls;
  CommandStep command_step_ = CommandStep::kStart;
  uint32_t enter_polls_ = kScanPolls;
  uint32_t exit_polls_ = kScanPolls;
  uint32_t sleep_polls_ = kScanPolls;
};

}  // namespace orv::gtx
