// The S3908 touch driver: wake gestures from an S3908 controller on an SPI bus, the bus shared
// with the application processor (AP), for each child of "/dev/s3908", without the generic touch
// device. It speaks the S3908 message protocol (drivers/touch/s3908_protocol.h) with blocking
// exchanges: each command is followed by one message read at once, which must be the controller's
// response. Entering or leaving deep sleep may take longer: then a handshake reads one message
// every 10 ms until the response comes or 40 ms have passed (the device then counts as asleep and
// lets go of the bus), and host and bus-owner changes meanwhile only update its flags. A reset
// report of the controller makes the device enable itself again.
//
// Registry node: "bus_name" and the SPI keys, and optionally "intr_id", "intr_type" (0..3),
// "gesture_type" (2 single tap, 3 long press, 4 both), the 25 gesture parameters (each a u16),
// "pixels_per_mm" (the report's contact sizes to pixels; 1 when absent) and "lptw_no_sleep" (no
// deep sleep after a long press); a property that is missing or does not read keeps its default.
// Its sensors have priority 0. Lines go under "ORV" with the prefix "S3908: ".
//
// The generic S3908 driver (drivers/touch/generic/s3908_device.h) uses the same node: a board
// registers one of the two.
#pragma once

#include <cstdint>

#include "bus/orv_tbn_server_mgr.h"
#include "core/orv_refcount.h"
#include "core/orv_timer.h"
#include "core/orv_work.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_driver_props.h"
#include "drivers/touch/gesture_device.h"
#include "drivers/touch/gesture_params.h"
#include "drivers/touch/gesture_sensor.h"
#include "drivers/touch/s3908_protocol.h"
#include "drivers/touch/touch_spi_link.h"
#include "sensor/orv_sensor_types.h"

namespace orv::s3908 {

class S3908Device;

// Its requests on the driver's context. Started between its start and its stop: the device reports
// to it and enables its gesture on the controller.
class S3908Sensor : public touch::GestureSensor<S3908Device> {
 public:
  bool started() const { return started_; }

 protected:
  using touch::GestureSensor<S3908Device>::GestureSensor;
  OrvErr PowerUp(S3908Device& device) override;
  OrvErr PowerDown(S3908Device& device) override;

 private:
  bool started_ = false;
};

class GestureGeneric : public S3908Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchSingleTap;
  GestureGeneric() : S3908Sensor("S3908 Touch Gesture Sensor", "Synaptics", kType, touch::kGestureTap) {}
};

class GestureLPTW : public S3908Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchLongPress;
  GestureLPTW() : S3908Sensor("S3908 Touch Long Press", "Synaptics", kType, touch::kGestureLongPress) {}
};

// Probed on the device manager's worker; everything else (the sensors' requests, bus-owner events,
// the handshake's timer, posted work, gesture interrupts) on the driver's context, one at a time.
class S3908Device : public touch::GestureDevice {
 public:
  // The gesture type of the node, and the last gesture reported.
  enum Gesture : uint8_t { kNone = 0, kTap = touch::kTypeTap, kLongPress = touch::kTypeLongPress, kBoth = touch::kTypeBoth };
  static constexpr uint64_t kHandshakeRetryNs = 10'000'000;
  static constexpr uint64_t kHandshakeDeadlineNs = 40'000'000;
  // Enables that fail in a row before the device stops trying again by itself: a controller that
  // keeps failing must not keep the driver's context busy. The next request or owner tries again.
  static constexpr int kMaxEnableRetries = 10;

  S3908Device();

  // A sensor's start and stop (of either gesture); always kOrvErrNone. A stop clears the host's
  // want whichever sensor it was.
  OrvErr OnHostEnable(touch::GestureType gesture);
  OrvErr OnHostDisable(touch::GestureType gesture);

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  void Unpublish() override;
  OrvErr PublishSensors() override;
  void OnOwner(OrvTbnEvent* event) override;
  void OnGesture(uint64_t time_ns) override;
  void StopTimers() override;

 private:
  using RestoreWork = OrvRefWorkData<S3908Device>;

  // Enables or disables as the host and the bus want, unless a handshake runs.
  void UpdateDeviceState();
  OrvErr EnableDevice();
  // The enable failed with `err`: disabled, and tried again from the context's queue.
  OrvErr FailEnable(OrvErr err);
  // 12 while a handshake puts the controller to sleep.
  OrvErr DisableDevice();
  // 12 when the controller has not answered yet: the handshake runs.
  OrvErr SetDeepSleepMode(bool enter);
  static void WaitDeepSleepOkHandler(void* device);
  void WaitDeepSleepOk();
  OrvErr ArmRetryTimer();
  void CancelRetryTimer();
  void PostRestoreTouchStatus();
  static void RestoreTouchStatusHandler(RestoreWork* work);
  void RestoreTouchStatus();

  // Entries `first` to `first + count` of the gesture parameters of `gesture` ("STTW" or "LPTW"),
  // up to the first that fails.
  void ConfigureParameters(size_t first, size_t count, const char* gesture);
  OrvErr ConfigureWakeupGesture();
  OrvErr SetConfig(uint8_t id, uint16_t value);
  // A command, then the message read at once: 12 when it is not the response, 15 when it did not
  // fit.
  OrvErr WriteMessage(uint8_t id, const uint8_t* payload, size_t length);
  // One message into `payload` (its last transfer as it came): 15 for a header without the marker
  // or a payload of 15 bytes or more (drained).
  OrvErr ReadMessage(Header* header, uint8_t payload[kFrameSize]);
  void ReadDetectedGesture(uint64_t time_ns);
  void DrainPendingEvents();

  static bool Started(const OrvDeviceSensor<S3908Sensor>& sensor) { return sensor && sensor.get()->started(); }

  bool host_enabled_ = false;
  bool device_enabled_ = false;
  bool in_deep_sleep_ = true;
  // When the handshake gives up; 0 while none runs.
  uint64_t deadline_ns_ = 0;
  refcount::reffed_ptr<OrvTimer> retry_timer_;
  OrvDeviceSensor<S3908Sensor> generic_;
  OrvDeviceSensor<S3908Sensor> lptw_;
  uint8_t last_gesture_ = kNone;
  uint32_t pixels_per_mm_ = 1;
  bool bus_owned_ = false;
  touch::SpiLink link_;
  // Each interrupt, command and wait poll is a pass of its own.
  PayloadReader reader_;
  // In the order of touch::kGestureParamProps, each read as a u16.
  uint16_t params_[kParamCount] = {};
  uint8_t lptw_no_sleep_ = 0;
  int failed_enables_ = 0;
};

inline constexpr OrvChipDriverInfo kS3908Driver = touch::SpiDriverInfo("/dev/s3908", "S3908", "S3908: ");

class S3908DeviceController : public OrvChipDeviceController<S3908Device, kS3908Driver> {};

// The host registers S3908DeviceMgr::Init and S3908DeviceMgr::Deinit.
class S3908DeviceMgr : public OrvChipDeviceMgr<S3908DeviceController, kS3908Driver> {};

}  // namespace orv::s3908
