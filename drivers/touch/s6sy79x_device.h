// The S6SY79X touch driver: wake gestures (a single tap, a long press) from an S6SY79X controller
// on an SPI bus shared with the application processor, for each child of "/dev/s6sy79x". The
// controller speaks framed commands, each frame {0xAA, length, response length, bytes, 8-bit sum}
// padded to 4 bytes, a command with a response followed by a read of its own whose answer starts
// with 0xAA and ends with its sum. While this side owns the bus and a client wants a gesture, the
// device probes the controller (chip id, system setting, a reset and its ready event where the
// controller needs one, state management, the low-power gesture scan, the event stack cleared) and
// programs the gestures; it reads the event stack on each interrupt and once on its own after each
// enable: 1 ms after it where the interrupt pin ("intr_gpio_id") reads low (asserted), else 1 s.
// A watchdog event makes it probe and program the controller again (5 tries).
//
// Registry node: "bus_name" and the SPI keys, "intr_id" (required, not 0), "intr_type" (0..3,
// default 3), "intr_gpio_id" (optional), "gesture_type" (0..4, default 2: the single tap), the
// single-tap and long-press parameters and "mm2px" (the sizes reported, in pixels per unit), each
// with its default. Its sensors have priority 0 and are hidden. Lines go under "ORV" with the
// prefix "S6SY79X: ".
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/orv_gpio_mgr.h"
#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_driver_props.h"
#include "drivers/touch/gesture_device.h"
#include "drivers/touch/gesture_params.h"
#include "drivers/touch/gesture_sensor.h"
#include "drivers/touch/touch_spi_link.h"
#include "sensor/orv_sensor_types.h"

namespace orv::s6sy79x {

using Sample = touch::Sample;

// Commands (the first byte of a frame's payload).
inline constexpr uint8_t kCmdSensingOff = 0x11;
inline constexpr uint8_t kCmdReset = 0x12;
inline constexpr uint8_t kCmdChargerMode = 0x32;
inline constexpr uint8_t kCmdGestureConfig = 0x39;
inline constexpr uint8_t kCmdChipId = 0x52;
inline constexpr uint8_t kCmdBootStatus = 0x55;
inline constexpr uint8_t kCmdEvent = 0x60;
inline constexpr uint8_t kCmdClearEvents = 0x62;
inline constexpr uint8_t kCmdCoordinates = 0x63;
inline constexpr uint8_t kCmdStateManage = 0x8E;
inline constexpr uint8_t kCmdLongPressCentroid = 0xB6;
inline constexpr uint8_t kCmdLongPressDistance = 0xB7;
inline constexpr uint8_t kCmdLongPressDuration = 0xB8;
inline constexpr uint8_t kCmdSystemSetting = 0xD7;
inline constexpr uint8_t kCmdPowerMode = 0xE4;
inline constexpr uint8_t kCmdTapSize = 0xEA;
inline constexpr uint8_t kCmdTapDuration = 0xEB;
inline constexpr uint8_t kCmdTapTolerance = 0xEC;
inline constexpr uint8_t kCmdTapRecess = 0xED;

// Frames.
inline constexpr uint8_t kSync = 0xAA;
inline constexpr uint32_t kMaxWrite = 10;
inline constexpr uint32_t kMaxCommand = 2;
inline constexpr uint32_t kMaxResponse = 56;
inline constexpr size_t kMaxFrame = 64;
// The frame that writes `n` bytes (at most kMaxWrite) of `data` and asks for `m` bytes back
// (0: none): header, payload, sum, zeros to a multiple of 4. Its length.
size_t BuildFrame(const uint8_t* data, uint32_t n, uint32_t m, uint8_t out[kMaxFrame]);
// The length of the read that fetches `m` response bytes.
constexpr size_t ResponseLength(uint32_t m) { return (m + 11) & ~size_t{3}; }
// The low 8 bits of the sum of `len` bytes.
uint8_t Checksum(const uint8_t* data, size_t len);

// Events (8 bytes e0..e7 of command 0x60); e7's low 6 bits count the events still pending.
inline constexpr size_t kEventSize = 8;
inline constexpr size_t kCoordinateSize = 5;
inline constexpr uint8_t kPendingMask = 0x3F;
enum class EventKind { kOther, kReady, kWatchdog, kPackedLongPress, kGesture };
EventKind Classify(const uint8_t e[kEventSize]);
// The gesture indices of a gesture event (e1), and the codes a sample carries.
inline constexpr uint8_t kIndexLongPress = 13;
inline constexpr uint8_t kIndexSingleTap = 14;
inline constexpr uint8_t kIndexTap = 15;
inline constexpr uint32_t kCodeTap = 1;
inline constexpr uint32_t kCodeSingleTap = 2;
inline constexpr uint32_t kCodeLongPress = 3;
// The code of gesture index `index`, 0 for one the controller does not send.
uint32_t GestureCode(uint8_t index);
// A packed long press's sample {x, y, 3, 7 x mm2px, 7 x mm2px, 0}.
void DecodePackedLongPress(const uint8_t e[kEventSize], uint8_t mm2px, Sample* sample);
// The position and sizes of coordinates c0..c4 into the sample's data 0, 1, 3 and 4.
void DecodeCoordinates(const uint8_t c[kCoordinateSize], uint8_t mm2px, Sample* sample);

// The delay of the read after an enable for the interrupt pin's level (0 asserted, 1, or 2 for
// none or unread).
constexpr uint64_t DeferredReadDelayNs(uint32_t level) { return level == 0 ? 1'000'000 : 1'000'000'000; }

class Device;

// Its requests on the driver's context.
class Sensor : public touch::GestureSensor<Device> {
 protected:
  Sensor(const char* name, OrvSensorType type, touch::GestureType gesture)
      : touch::GestureSensor<Device>(name, "Samsung", type, gesture) {
    hidden_ = true;
  }
  OrvErr PowerUp(Device& device) override;
  OrvErr PowerDown(Device& device) override;
};

class GestureGeneric : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchSingleTap;
  GestureGeneric() : Sensor("S6SY79X Touch Gesture Sensor", kType, touch::kGestureTap) {}
};

class GestureLPTW : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchLongPress;
  GestureLPTW() : Sensor("S6SY79X Touch Long Press", kType, touch::kGestureLongPress) {}
};

// Probed on the device manager's worker; everything else (the sensors' requests, bus-owner events,
// the read after an enable, gesture interrupts) on the driver's context, one at a time.
class Device : public touch::GestureDevice {
 public:
  static constexpr uint32_t kTries = 3;
  static constexpr uint32_t kChipIdTries = 10;
  static constexpr uint32_t kBootStatusTries = 10;
  static constexpr uint32_t kReadyPolls = 10;
  static constexpr uint32_t kPowerModeTries = 11;
  static constexpr uint32_t kResetTries = 3;
  static constexpr uint32_t kRecoveryTries = 5;
  // The events one drain or one gesture read handles at most.
  static constexpr uint32_t kMaxEvents = 100;
  static constexpr uint64_t kTransferPauseNs = 100'000;
  static constexpr uint64_t kResetPauseNs = 70'000'000;
  static constexpr uint64_t kReadyPollNs = 30'000'000;

  Device();

  // A sensor's start and stop (either gesture: the sensors' flags say which are wanted).
  OrvErr OnHostEnable(touch::GestureType gesture);
  OrvErr OnHostDisable(touch::GestureType gesture);

  // ---- The controller's frames, each followed by a 100 us pause ----
  // One full-duplex transfer in place; 7 without a client.
  OrvErr Transfer(uint8_t* buffer, size_t length);
  // Writes `n` bytes (at most 10, else 3): one try.
  OrvErr Write(const uint8_t* data, uint32_t n);
  // Sends `n` command bytes (at most 2) and reads `m` response bytes (at most 56) into `response`:
  // 3 tries; a wrong sync byte or sum counts as 9.
  OrvErr WriteThenRead(const uint8_t* command, uint32_t n, uint8_t* response, uint32_t m);

  // ---- The controller's operations ----
  OrvErr ProbeController();
  OrvErr CheckChipID();
  OrvErr SendCommandSystemReset();
  OrvErr WaitForControllerReady();
  OrvErr SetScanModeLowPower();
  OrvErr LogBootStatus();
  OrvErr TurnOffSensing();
  OrvErr DrainPendingEvents(bool clear_only);
  OrvErr ReadEvent(uint8_t* buffer, uint32_t length);
  OrvErr ReadGestureCoordinate(Sample* sample);
  OrvErr ConfigureWakeupGesture();
  OrvErr ConfigureSingleTapParameters();
  OrvErr ConfigureLongPressParameters();
  OrvErr ConfigureGestureMask(uint8_t config);
  // One pass over the event stack: the last gesture recognised is reported.
  OrvErr ReadDetectedGesture(uint64_t timestamp_ns);
  // The interrupt pin's level: 0 or 1, or 2 without a pin or when it does not read.
  uint32_t ReadInterruptLevel();

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  void Unpublish() override;
  OrvErr PublishSensors() override;
  void OnOwner(OrvTbnEvent* event) override;
  void OnGesture(uint64_t time_ns) override;
  void StopTimers() override;

 private:
  OrvErr UpdateDeviceState();
  OrvErr EnableDevice();
  void DisableDevice();
  void CancelDeferredRead();
  static void DeferredReadGestureCallback(void* device);
  // The watchdog's recovery: probes and programs the controller again, at most 5 times.
  OrvErr RecoverFromWatchdog();
  void Report(uint32_t code, const Sample& sample);
  // Writes each of `count` parameter frames, the next one after a failure too, each failure
  // logged with `what` and the frame's command; the last one's result.
  struct ParamFrame {
    uint8_t bytes[6];
    uint32_t length;
    const char* command;
  };
  OrvErr WriteParamFrames(const ParamFrame* frames, size_t count, const char* what);


  bool host_enabled_ = false;
  bool enabled_ = false;
  refcount::reffed_ptr<OrvGpio> intr_gpio_;
  uint32_t bus_owned_ = 0;
  uint32_t last_gesture_ = 0;
  uint8_t gesture_type_ = 2;
  uint8_t programmed_config_ = 0;
  // Single tap.
  uint8_t recess_size_ = 136;
  uint8_t tap_min_frame_count_ = 2;
  uint8_t tap_max_frame_count_ = 26;
  uint8_t motion_tolerance_ = 150;
  uint16_t max_touch_size_x_ = 540;
  uint16_t max_touch_size_y_ = 550;
  // Long press.
  uint16_t centroid_x_ = 720;
  uint16_t centroid_y_ = 2360;
  uint16_t distance_x_ = 300;
  uint16_t distance_y_ = 300;
  uint16_t lp_min_frame_count_ = 30;
  uint8_t mm2px_ = 1;
  OrvDeviceSensor<Sensor> tap_sensor_;
  OrvDeviceSensor<Sensor> long_press_sensor_;
  touch::SpiLink link_;
  refcount::reffed_ptr<OrvTimer> deferred_read_timer_;
};

inline constexpr OrvChipDriverInfo kS6sy79xDriver = [] {
  OrvChipDriverInfo info = touch::SpiDriverInfo("/dev/s6sy79x", "S6SY79X", "S6SY79X: ");
  info.intr.default_type = 3;
  // The devices live on the main heap; the line names the heap as it always did.
  info.device_heap = kOrvHeapMain;
  return info;
}();

class DeviceController : public OrvChipDeviceController<Device, kS6sy79xDriver> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kS6sy79xDriver> {};

}  // namespace orv::s6sy79x
