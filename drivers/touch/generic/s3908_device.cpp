#include "drivers/touch/generic/s3908_device.h"

#include <algorithm>
#include <cstring>

namespace orv::wvd_s3908 {

namespace {

#define WVD(prio, ...) ORV_LOG_TAG(ANDROID_LOG_##prio, kLogTag, __VA_ARGS__)

// The command's steps.

// The scan state of the scan-mode entry's value: 0 or 1 normal, 2 or 3 gesture scanning, 4 deep
// sleep; false for any other value.
bool ScanModeOf(uint16_t value, touch::ScanMode* mode) {
  switch (value) {
    case 0:
    case 1:
      *mode = touch::kScanNormal;
      return true;
    case 2:
    case 3:
      *mode = touch::kScanGestureLowPower;
      return true;
    case 4:
      *mode = touch::kScanDeepSleep;
      return true;
    default:
      return false;
  }
}

}  // namespace

OrvErr S3908Operations::ReadMessage(Header* header, uint8_t* response, uint16_t capacity) {
  *header = Header{};
  uint8_t frame[s3908::kFrameSize] = {};
  // A payload an earlier call cut is read on first.
  OrvErr err = reader_.FinishCut(&link(), frame);
  if (err == kOrvErrTooBig) {
    return Cut();
  }
  if (err != kOrvErrNone) {
    WVD(ERROR, "Read message failed, err %d", static_cast<int>(err));
    WVD(ERROR, "Read payload failed, err %d", static_cast<int>(err));
    return err;
  }
  uint8_t raw[kHeaderRead] = {};
  err = link().Transfer(nullptr, raw, sizeof(raw));
  if (err != kOrvErrNone) {
    WVD(ERROR, "Read message failed, err %d", static_cast<int>(err));
    WVD(ERROR, "Read message header failed, err %d", static_cast<int>(err));
    return err;
  }
  *header = s3908::ParseHeader(raw);
  if (header->marker != s3908::kMarker) {
    WVD(ERROR, "Header marker incorrect, header = %#x %#x %#x %#x", raw[0], raw[1], raw[2], raw[3]);
    return kOrvErrIo;
  }
  // Drained all the same, so that the next message is read from its header.
  const bool invalid = response != nullptr && header->length + 2u > capacity;
  if (invalid) {
    WVD(ERROR, "Get invalid data, header = %#x %#x %#x %#x", raw[0], raw[1], raw[2], raw[3]);
  }
  const size_t keep = std::min<size_t>(capacity, s3908::kFrameSize);
  if (response != nullptr && !invalid) {
    std::memset(response, 0, capacity);
  }
  if (header->length == 0) {
    return invalid ? kOrvErrFull : kOrvErrNone;
  }
  err = reader_.Read(&link(), header->length, frame);
  if (err == kOrvErrTooBig) {
    return Cut();
  }
  if (response != nullptr && !invalid) {
    std::memcpy(response, frame, keep);
  }
  if (err != kOrvErrNone) {
    WVD(ERROR, "Read message failed, err %d", static_cast<int>(err));
    WVD(ERROR, "Read payload failed, err %d", static_cast<int>(err));
    return err;
  }
  return invalid ? kOrvErrFull : kOrvErrNone;
}

OrvErr S3908Operations::Cut() {
  if (reader_.TellCut()) {
    WVD(ERROR, "Read of messages stopped after %u payload bytes; the rest is read next time.",
        static_cast<unsigned>(reader_.read()));
  }
  return kOrvErrTooBig;
}

OrvErr S3908Operations::CancelSendCommand() {
  command_step_ = CommandStep::kStart;
  return kOrvErrNone;
}

OrvErr S3908Operations::FailAttempt() {
  if (tries_ == 0) {
    // Sent afresh by the next call, rather than taken as done.
    command_step_ = CommandStep::kStart;
    return kOrvErrTimeout;
  }
  command_step_ = CommandStep::kWrite;
  return kOrvErrNotReady;
}

OrvErr S3908Operations::SendCommand(uint8_t id, const uint8_t* payload, uint16_t length, uint8_t* response,
                                    uint16_t capacity) {
  if (command_step_ == CommandStep::kDone) {
    return kOrvErrNone;
  }
  if (command_step_ == CommandStep::kPoll) {
    if (response_polls_ > 0) {
      response_polls_--;
    }
    return PollResponse(id, response, capacity);
  }
  if (command_step_ == CommandStep::kStart) {
    command_step_ = CommandStep::kWrite;
    tries_ = kCommandTries - 1;
  } else {
    tries_--;
  }
  OrvErr err = s3908::WriteCommand(&link(), id, payload, length);
  if (err != kOrvErrNone) {
    WVD(ERROR, "Write message failed, err %d", static_cast<int>(err));
    WVD(ERROR, "Write command failed, err %d", static_cast<int>(err));
    return FailAttempt();
  }
  command_step_ = CommandStep::kPoll;
  response_polls_ = kResponsePolls - 1;
  return PollResponse(id, response, capacity);
}

OrvErr S3908Operations::PollResponse(uint8_t id, uint8_t* response, uint16_t capacity) {
  reader_.BeginPass();
  for (int n = 0; n < s3908::kMaxDrained; n++) {
    Header header;
    OrvErr err = ReadMessage(&header, response, capacity);
    if (err == kOrvErrTooBig) {
      // The next poll reads on.
      return response_polls_ == 0 ? FailAttempt() : kOrvErrNotReady;
    }
    if (err != kOrvErrNone && err != kOrvErrFull) {
      WVD(ERROR, "Read responding code failed, err %d", static_cast<int>(err));
      return FailAttempt();
    }
    if (header.code == s3908::kCodeDone) {
      if (err == kOrvErrFull) {
        // An answer it could not keep is no answer.
        WVD(ERROR, "The response of command %#x does not fit %u bytes.", id, static_cast<unsigned>(capacity));
        command_step_ = CommandStep::kStart;
        return kOrvErrInvalidData;
      }
      command_step_ = CommandStep::kDone;
      return kOrvErrNone;
    }
    if (header.code == s3908::kCodeNothing) {
      return response_polls_ == 0 ? FailAttempt() : kOrvErrNotReady;
    }
    // Another message: read and dropped, the next one read at once.
  }
  WVD(ERROR, "No response to command %#x in %d messages.", id, s3908::kMaxDrained);
  return response_polls_ == 0 ? FailAttempt() : kOrvErrNotReady;
}

OrvErr S3908Operations::SetDynamicConfig(const DynamicConfig& config) {
  uint8_t payload[s3908::kDynamicConfigSize];
  s3908::PackDynamicConfig(config, payload);
  return SendCommand(s3908::kCmdSetDynamicConfig, payload, sizeof(payload), nullptr, 0);
}

OrvErr S3908Operations::GetDynamicConfig(DynamicConfigType id, uint16_t& value) {
  uint8_t response[kConfigResponse] = {};
  OrvErr err = SendCommand(s3908::kCmdGetDynamicConfig, &id, 1, response, sizeof(response));
  if (err == kOrvErrNone) {
    value = static_cast<uint16_t>(response[2] | response[3] << 8);
  }
  return err;
}

OrvErr S3908Operations::GetScanMode(touch::ScanMode& mode) {
  uint16_t value = 0;
  OrvErr err = GetDynamicConfig(s3908::kConfigScanMode, value);
  if (err == kOrvErrNotReady) {
    return err;
  }
  if (err != kOrvErrNone) {
    WVD(ERROR, "Read scan mode failed, err %d", static_cast<int>(err));
    return err;
  }
  if (!ScanModeOf(value, &mode)) {
    WVD(ERROR, "Read invalid scan mode, mode: %d", value);
    return kOrvErrInvalidData;
  }
  return kOrvErrNone;
}

OrvErr S3908Operations::PollDeepSleep(uint32_t* polls, bool asleep, SleepStep* step) {
  if (*polls > 0) {
    (*polls)--;
  }
  touch::ScanMode mode = 0;
  OrvErr err = GetScanMode(mode);
  if (err == kOrvErrNotReady) {
    return err;
  }
  if (err != kOrvErrNone) {
    WVD(ERROR, "Failed to get current scan mode, err %d", static_cast<int>(err));
    return err;
  }
  if ((mode == touch::kScanDeepSleep) == asleep) {
    *step = SleepStep::kDone;
    return kOrvErrNone;
  }
  // The next poll reads the mode again.
  (void)CancelGetScanMode();  // a cancel only resets a step
  if (*polls > 0) {
    return kOrvErrNotReady;
  }
  *step = SleepStep::kDone;
  return kOrvErrTimeout;
}

OrvErr S3908Operations::SetDeepSleep(bool enter, SleepStep* step, uint32_t* polls) {
  if (*step == SleepStep::kStart) {
    WVD(DEBUG, "%s", enter ? "Enter deep sleep mode" : "Exit deep sleep mode");
    command_step_ = CommandStep::kStart;
    *step = SleepStep::kSend;
  }
  if (*step == SleepStep::kSend) {
    OrvErr err = SendCommand(enter ? s3908::kCmdEnterDeepSleep : s3908::kCmdExitDeepSleep, nullptr, 0, nullptr, 0);
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      // The next call sends it again.
      WVD(ERROR, "Failed to send %s-deep-sleep-mode command, err %d", enter ? "enter" : "exit", static_cast<int>(err));
      return err;
    }
    *step = SleepStep::kWait;
    (void)CancelGetScanMode();  // a cancel only resets a step
    *polls = kScanPolls;
  }
  if (*step == SleepStep::kWait) {
    return PollDeepSleep(polls, enter, step);
  }
  return kOrvErrNone;
}

OrvErr S3908Operations::EnterDeepSleepMode() { return SetDeepSleep(true, &sleep_step_, &sleep_polls_); }

OrvErr S3908Operations::CancelEnterDeepSleepMode() {
  sleep_step_ = SleepStep::kStart;
  return kOrvErrNone;
}

OrvErr S3908Operations::ExitDeepSleepMode() { return SetDeepSleep(false, &exit_step_, &exit_polls_); }

OrvErr S3908Operations::CancelExitDeepSleepMode() {
  exit_step_ = SleepStep::kStart;
  return kOrvErrNone;
}

OrvErr S3908Operations::CancelEnterGestureMode() {
  enter_step_ = EnterStep::kStart;
  return kOrvErrNone;
}

OrvErr S3908Operations::EnterGestureMode(const touch::GestureParams& params) {
  // A failure or a 12 leaves the step where it is: the next call resumes there.
  OrvErr err = kOrvErrNone;
  if (enter_step_ == EnterStep::kStart) {
    WVD(DEBUG, "Enter gesture mode");
    command_step_ = CommandStep::kStart;
    enter_step_ = EnterStep::kGestureMode;
  }
  if (enter_step_ == EnterStep::kGestureMode) {
    err = SetDynamicConfig({s3908::kConfigGestureMode, 1});
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      WVD(ERROR, "Failed to send enter gesture mode command, err %d", static_cast<int>(err));
      return err;
    }
    exit_step_ = SleepStep::kStart;
    enter_step_ = EnterStep::kExitDeepSleep;
  }
  if (enter_step_ == EnterStep::kExitDeepSleep) {
    err = ExitDeepSleepMode();
    if (err != kOrvErrNone) {
      return err;
    }
    param_index_ = 0;
    command_step_ = CommandStep::kStart;
    enter_step_ = EnterStep::kParams;
  }
  if (enter_step_ == EnterStep::kParams) {
    // From the entry that has not been accepted yet.
    while (param_index_ < s3908::kParamCount) {
      err = SetDynamicConfig({s3908::kParamConfigIds[param_index_], s3908::ParamValue(params, param_index_)});
      if (err == kOrvErrNotReady) {
        return err;
      }
      if (err != kOrvErrNone) {
        WVD(ERROR, "Failed to set params of single tap to wakeup, err %d", static_cast<int>(err));
        return err;
      }
      command_step_ = CommandStep::kStart;
      param_index_++;
    }
    command_step_ = CommandStep::kStart;
    enter_step_ = EnterStep::kGestureType;
  }
  if (enter_step_ == EnterStep::kGestureType) {
    const uint16_t mask = params.gesture_mask < 4 ? params.gesture_mask : 0;
    err = SetDynamicConfig({s3908::kConfigGestureType, mask});
    if (err == kOrvErrNotReady) {
      return err;
    }
    if (err != kOrvErrNone) {
      WVD(ERROR, "Failed to set gesture type, err %d", static_cast<int>(err));
      return err;
    }
    enter_step_ = EnterStep::kDone;
  }
  return kOrvErrNone;
}

OrvErr S3908Operations::GetGestureEvent(touch::GestureEvent& event) {
  reader_.BeginPass();
  for (int n = 0; n < s3908::kMaxDrained; n++) {
    Header header;
    uint8_t response[s3908::kFrameSize] = {};
    OrvErr err = ReadMessage(&header, response, sizeof(response));
    if (err == kOrvErrTooBig) {
      return err;  // the cut was logged; the next read goes on
    }
    if (err != kOrvErrNone && err != kOrvErrFull) {
      WVD(ERROR, "GetGestureEvent: failed to read message, err: %d", static_cast<int>(err));
      return err;
    }
    if (header.code == s3908::kCodeNothing) {
      return kOrvErrClient;
    }
    if (header.code == s3908::kCodeGesture) {
      // One that did not fit was logged by the read.
      if (err == kOrvErrNone) {
        const s3908::Report report = s3908::DecodeReport(response + s3908::kFrameLead);
        event.x = report.x;
        event.y = report.y;
        event.size_a = static_cast<float>(report.size5);
        event.size_b = static_cast<float>(report.size6);
        event.orientation = report.orientation;
        event.type = report.id == s3908::kReportTap         ? touch::kGestureTap
                     : report.id == s3908::kReportLongPress ? touch::kGestureLongPress
                                                            : touch::kGestureNone;
      }
      return err;
    }
    WVD(ERROR, "Read unexpected report type, %#x %#x %#x %#x.", header.marker, header.code, header.length & 0xFF,
        header.length >> 8);
  }
  WVD(ERROR, "GetGestureEvent: no report in %d messages.", s3908::kMaxDrained);
  return kOrvErrClient;
}

}  // namespace orv::wvd_s3908
