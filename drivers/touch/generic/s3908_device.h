// The generic S3908 touch driver: the generic touch gesture device of each child of "/dev/s3908"
// with the controller operations of the S3908 message protocol (drivers/touch/s3908_protocol.h).
// A command is written, then its response (code 0x01) is polled, one poll per call of the step
// function, each poll draining the other messages queued before it (at most 100 of them): a
// command is written at most 3 times, each write followed by at most 30 polls. The gesture mode
// sets the low-power gesture mode, leaves deep sleep, sends the 25 gesture parameters one
// dynamic-configuration entry each (a failed entry is sent again by the next call) and then the
// gesture type. The operations log under "WVD", the device under "kvw".
//
// The self-contained S3908 driver (drivers/touch/s3908_device.h) uses the same node: a board
// registers one of the two.
#pragma once

#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "drivers/touch/generic/touch_device.h"
#include "drivers/touch/generic/touch_hw_ops.h"
#include "drivers/touch/s3908_protocol.h"

namespace orv::wvd_s3908 {

inline constexpr char kLogTag[] = "WVD";

using Header = s3908::Header;
using CommandId = s3908::CommandId;
using DynamicConfig = s3908::DynamicConfig;
using DynamicConfigType = uint8_t;

// The device's, on the driver's context.
class S3908Operations : public touch::HardwareOperations {
 public:
  static constexpr uint32_t kCommandTries = 3;
  static constexpr uint32_t kResponsePolls = 30;
  static constexpr uint32_t kScanPolls = 30;
  // The gesture-mode entry: the gesture mode, the deep-sleep exit, every parameter and the gesture
  // type, each a command of its tries and response polls, and the deep-sleep exit's wait.
  static constexpr uint32_t kMaxCalls =
      (3 + static_cast<uint32_t>(s3908::kParamCount)) * kCommandTries * (kResponsePolls + 1) + kScanPolls + 1;
  // The header is clocked in as 8 bytes, the last 4 unused.
  static constexpr size_t kHeaderRead = 8;
  // A dynamic-configuration answer: 2 leading bytes and the value.
  static constexpr uint16_t kConfigResponse = 4;

  OrvErr EnterGestureMode(const touch::GestureParams& params) override;
  OrvErr CancelEnterGestureMode() override;
  OrvErr EnterDeepSleepMode() override;
  OrvErr CancelEnterDeepSleepMode() override;
  // The scan-mode entry, read as a command (a step): 15 for a value it does not name.
  OrvErr GetScanMode(touch::ScanMode& mode) override;
  OrvErr CancelGetScanMode() override { return CancelSendCommand(); }
  // The next gesture report, the other messages before it read and dropped: 2 when none is
  // queued, 17 when its payload does not fit, 3 when its budget of payload bytes ran out.
  OrvErr GetGestureEvent(touch::GestureEvent& event) override;
  uint32_t MaxCalls() const override { return kMaxCalls; }

  // One message: its header, then its payload, drained whatever its size and kept in `response`
  // (null: dropped) as its last transfer came, payload byte k at offset 2 + k. 14 for a header
  // without the marker; 17 for a payload that does not fit `capacity` - 2 bytes; 3 when the
  // call's budget of payload bytes cut it (a call of a step operation or GetGestureEvent is a
  // pass: the next reads on).
  OrvErr ReadMessage(Header* header, uint8_t* response, uint16_t capacity);
  // The command step: 16 once the third write went unanswered, 15 when the controller's answer
  // does not fit `response`. A command that failed starts afresh at the next call.
  OrvErr SendCommand(uint8_t id, const uint8_t* payload, uint16_t length, uint8_t* response, uint16_t capacity);
  OrvErr CancelSendCommand();
  OrvErr SetDynamicConfig(const DynamicConfig& config);
  OrvErr CancelSetDynamicConfig() { return CancelSendCommand(); }
  OrvErr GetDynamicConfig(DynamicConfigType id, uint16_t& value);
  OrvErr CancelGetDynamicConfig() { return CancelSendCommand(); }
  OrvErr ExitDeepSleepMode();
  OrvErr CancelExitDeepSleepMode();

 private:
  // The steps of the resumable operations, in the order each passes them.
  enum class CommandStep : uint32_t { kStart, kWrite, kPoll = 3, kDone };
  enum class EnterStep : uint32_t { kStart, kGestureMode, kExitDeepSleep, kParams, kGestureType, kDone };
  enum class SleepStep : uint32_t { kStart, kSend, kWait, kDone };

  // The messages of one poll: 0 with the response, 12 while none came and polls remain.
  OrvErr PollResponse(uint8_t id, uint8_t* response, uint16_t capacity);
  // An attempt that failed: another write while tries are left (12), else 16.
  OrvErr FailAttempt();
  // A cut payload: logged once a pass; 3.
  OrvErr Cut();
  // One poll of a deep-sleep wait: done once the controller is (`asleep`) or is not in deep sleep;
  // 12 while polls remain, then 16.
  OrvErr PollDeepSleep(uint32_t* polls, bool asleep, SleepStep* step);
  // The deep-sleep command of `enter` or its exit.
  OrvErr SetDeepSleep(bool enter, SleepStep* step, uint32_t* polls);

  uint32_t tries_ = kCommandTries;
  uint32_t response_polls_ = kResponsePolls;
  uint32_t sleep_polls_ = kScanPolls;
  uint32_t exit_polls_ = kScanPolls;
  s3908::PayloadReader reader_;
  CommandStep command_step_ = CommandStep::kStart;
  EnterStep enter_step_ = EnterStep::kStart;
  SleepStep sleep_step_ = SleepStep::kStart;
  SleepStep exit_step_ = SleepStep::kStart;
  uint32_t param_index_ = 0;
};

inline constexpr OrvChipDriverInfo kInfo = touch::DriverInfo("/dev/s3908", kLogTag);

class DeviceController : public touch::DeviceController<S3908Operations, kInfo> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kInfo> {};

}  // namespace orv::wvd_s3908
