// The FT3658 touch driver: wake gestures from an FT3658 controller on an SPI bus, the bus shared
// with the application processor (AP), for each child of "/dev/ft3658". The controller is register
// based: each access is a framed register write or read, a read carrying a CRC-16 of its data, each
// tried 3 times, 150 us apart. Before it gives the bus back the driver puts the controller into
// deep sleep; it must wait 25 ms after that, and until the controller's power mode leaves deep
// sleep, before it programs gestures again. What cannot be done yet is deferred on one-shot timers
// (the rest of the 25 ms, then 5 ms steps; deep sleep itself 5 ms after the host's last stop while
// this side still owns the bus) and retried, at most 10 times in a row. A client's start answers
// at once, also while the enable waits.
//
// Registry node: "bus_name" and the SPI keys, "intr_id", "intr_type" (0..3), "gesture_type" (2
// single tap, 3 long press, 4 both), the 25 gesture parameters (each a u16; absent ones 0) and
// "mm2px" (the report's contact sizes to pixels; 1 when it does not read). Its sensors have
// priority 0 and are hidden. Lines go under "ORV" with the prefix "FT3658: ".
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/orv_tbn_server_mgr.h"
#include "core/orv_refcount.h"
#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_driver_props.h"
#include "drivers/touch/gesture_device.h"
#include "drivers/touch/gesture_params.h"
#include "drivers/touch/gesture_sensor.h"
#include "drivers/touch/touch_spi_link.h"
#include "sensor/orv_sensor_types.h"

namespace orv::ft3658 {

using Sample = touch::Sample;

// Registers.
inline constexpr uint8_t kRegPowerMode = 0xA5;
inline constexpr uint8_t kRegGestureConfig = 0xCF;
inline constexpr uint8_t kRegGestureEnable = 0xD0;
inline constexpr uint8_t kRegLongPress = 0xE1;
inline constexpr uint8_t kRegLongPressExt = 0xE2;
inline constexpr uint8_t kRegSingleTap = 0xE3;
inline constexpr uint8_t kRegReport = 0xE5;
// The power mode of deep sleep, written and read.
inline constexpr uint8_t kPowerDeepSleep = 0x03;

// Frames: a write is {register, 0x00, n (u16 big-endian), 0, 0, 0, data}; a read {register, 0xA0,
// n, zeros}, its data from received byte 7 on and their CRC behind them, low byte first. Received
// byte 3 is the controller's status: the access is refused when a bit of 0xA0 is set.
inline constexpr size_t kWriteHeader = 7;
inline constexpr size_t kReadHeader = 7;
inline constexpr size_t kMaxWriteData = 249;
inline constexpr size_t kMaxReadData = 247;
inline constexpr uint8_t kStatusRefused = 0xA0;

// CRC-16/MCRF4XX: initial 0xFFFF, reflected polynomial 0x8408, no final xor.
uint16_t Crc16(const uint8_t* data, size_t len);

// The gesture report of register 0xE5.
inline constexpr size_t kReportSize = 14;
inline constexpr uint8_t kReportTap = 0x25;
inline constexpr uint8_t kReportLongPress = 0x26;
enum class ReportCheck {
  kGesture,
  // Byte 0 is not 1: the firmware has the gesture off.
  kNotEnabled,
  // More than one point.
  kTooManyPoints,
  // A gesture id of neither kind.
  kUnknown,
};
// The sample of report `d`: {x, y, 2 (single tap) or 3 (long press), the sizes at bytes 6 and 7
// times `mm2px`, the orientation at byte 13 times 45}.
ReportCheck DecodeReport(const uint8_t d[kReportSize], uint8_t mm2px, Sample* sample);

// The parameter frames of `params` (indexed as touch::kGestureParamProps), each after its register.
inline constexpr size_t kSingleTapFrame = 12;
inline constexpr size_t kLongPressFrame = 11;
inline constexpr size_t kLongPressExtFrame = 12;
void BuildSingleTapFrame(const uint16_t* params, uint8_t out[kSingleTapFrame]);
void BuildLongPressFrame(const uint16_t* params, uint8_t out[kLongPressFrame]);
void BuildLongPressExtFrame(const uint16_t* params, uint8_t out[kLongPressExtFrame]);

class Device;

// Its requests on the driver's context.
class Sensor : public touch::GestureSensor<Device> {
 protected:
  Sensor(const char* name, OrvSensorType type, touch::GestureType gesture)
      : touch::GestureSensor<Device>(name, "Focaltech", type, gesture) {
    hidden_ = true;
  }
};

class GestureGeneric : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchSingleTap;
  GestureGeneric() : Sensor("FT3658 Touch Gesture Sensor", kType, touch::kGestureTap) {}
};

class GestureLPTW : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchLongPress;
  GestureLPTW() : Sensor("FT3658 Touch Long Press", kType, touch::kGestureLongPress) {}
};

// Probed on the device manager's worker; everything else (the sensors' requests, bus-owner events,
// the timers, gesture interrupts) on the driver's context, one at a time.
class Device : public touch::GestureDevice {
 public:
  // The gesture type of the node, and the last gesture reported.
  enum Gesture : uint8_t { kNone = 0, kTap = touch::kTypeTap, kLongPress = touch::kTypeLongPress, kBoth = touch::kTypeBoth };
  enum class Operation : uint32_t { kIdle = 0, kEnabling = 1, kDisabling = 2 };
  enum class UpdateDeviceStateType : uint32_t { kHostRequest = 0, kTbnEvent = 1, kTimerRetry = 2 };
  static constexpr uint8_t kRetryBudget = 10;
  static constexpr uint64_t kDeepSleepSettleNs = 25'000'000;
  static constexpr uint64_t kRetryNs = 5'000'000;
  static constexpr uint64_t kGestureModeReadNs = 1'000'000;
  static constexpr uint64_t kMessageGapNs = 150'000;
  static constexpr int kTries = 3;
  static constexpr int kGestureModeTries = 5;

  Device();

  // A sensor's start and stop of `gesture` (1 single tap, 2 long press). A start that waits for
  // the controller answers kOrvErrNone.
  OrvErr OnHostEnable(uint8_t gesture);
  OrvErr OnHostDisable(uint8_t gesture);

  // Framed accesses, each tried 3 times: 14 when every try was refused. `message` is the register,
  // then its `length` - 1 data bytes.
  OrvErr WriteMessage(const uint8_t* message, uint16_t length);
  OrvErr ReadMessage(uint8_t reg, uint8_t* buffer, uint16_t length);

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  void Unpublish() override;
  OrvErr PublishSensors() override;
  void OnOwner(OrvTbnEvent* event) override;
  void OnGesture(uint64_t time_ns) override;
  void StopTimers() override;

 private:
  OrvErr UpdateDeviceState(UpdateDeviceStateType type);
  static void UpdateDeviceStateCB(void* device);
  // Arms `timer` with `delay_ns` for a timer retry.
  OrvErr Defer(refcount::reffed_ptr<OrvTimer>* timer, uint64_t delay_ns);
  void CancelTimers();
  OrvErr EnableDevice();
  // 12 while deep sleep waits 5 ms.
  OrvErr DisableDevice();
  // 12 while the controller is not ready yet (a timer retries).
  OrvErr WakeUpTouchIC();
  OrvErr SetDeepSleepMode();
  OrvErr SetLowPowerGestureMode();
  OrvErr ConfigureWakeupGesture();
  OrvErr ConfigureSingleTapParameters();
  OrvErr ConfigureLongPressParameters();
  OrvErr ConfigureLongPressParametersExt();
  OrvErr write_reg(uint8_t reg, uint8_t value);
  OrvErr read_reg(uint8_t reg, uint8_t* value);
  void ReadDetectedGesture(uint64_t timestamp_ns);


  bool host_enabled_ = false;
  bool enabled_ = false;
  Operation operation_ = Operation::kIdle;
  OrvDeviceSensor<Sensor> tap_;
  OrvDeviceSensor<Sensor> lptw_;
  uint8_t last_gesture_ = kNone;
  bool bus_owned_ = false;
  touch::SpiLink link_;
  // In the order of touch::kGestureParamProps, each read as a u16.
  uint16_t params_[25] = {};
  bool tap_written_ = false;
  bool ext_written_ = false;
  bool long_press_written_ = false;
  uint8_t mm2px_ = 1;
  refcount::reffed_ptr<OrvTimer> sleep_defer_timer_;
  refcount::reffed_ptr<OrvTimer> sleep_wait_timer_;
  refcount::reffed_ptr<OrvTimer> wake_retry_timer_;
  uint64_t deep_sleep_ns_ = 0;
  UpdateDeviceStateType update_type_ = UpdateDeviceStateType::kHostRequest;
  uint8_t budget_ = 0;
  // Bit 1 the single tap, bit 2 the long press.
  uint8_t host_mask_ = 0;
};

inline constexpr OrvChipDriverInfo kFt3658Driver = [] {
  OrvChipDriverInfo info = touch::SpiDriverInfo("/dev/ft3658", "FT3658", "FT3658: ");
  info.device_deinit_line = "Deinitializing device.";
  // Its open-failure line begins with the words "Host disables sensor", run together with the failure.
  info.bus.open_failure = "Host disables sensorFailed to open SPI bus with error %d.";
  return info;
}();

class DeviceController : public OrvChipDeviceController<Device, kFt3658Driver> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kFt3658Driver> {};

}  // namespace orv::ft3658
