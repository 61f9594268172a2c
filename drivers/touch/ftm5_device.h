// The FTM5 touch driver: wake gestures (a single tap, a long press) from an FTM5 controller on an
// SPI bus shared with the application processor, for each child of "/dev/ftm5"
// (drivers/touch/echo_device.h has the device's behaviour and its node). The FTM5's own protocol:
// events read with 0x87 0x00 (from byte 2), the low-power scan 0xA0 0x01, the whole gesture mask
// in 0xA2 0x03, single-tap and long-press parameter blocks 0xC0 0x02 <block>, a tap's position
// read from the controller's coordinate buffer (0xA7), a long press packed in its event with an
// optional orientation reading. Beyond the shared node values, with "long_press_extended_param":
// "long_press_orientation_enabled" and "long_press_orientation_scale". Lines go under "ORV" with
// the prefix "FTM5: ".
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "drivers/touch/echo_device.h"
#include "drivers/touch/gesture_sensor.h"
#include "sensor/orv_sensor_types.h"

namespace orv::ftm5 {

using Sample = touch::Sample;

class Sensor : public touch::EchoSensor {
 protected:
  using touch::EchoSensor::EchoSensor;
  OrvErr PowerUp(touch::EchoDevice& device) override;
  OrvErr PowerDown(touch::EchoDevice& device) override;
};

class GestureGeneric : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchSingleTap;
  GestureGeneric() : Sensor("FTM5 Touch Gesture Sensor", "STMicro", kType, touch::kGestureTap) {}
};

class GestureLPTW : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchLongPress;
  GestureLPTW() : Sensor("FTM5 Touch Long Press", "STMicro", kType, touch::kGestureLongPress) {}
};

// Probed on the device manager's worker; everything else on the driver's context.
class Device : public touch::EchoDevice {
 public:
  static constexpr uint8_t kMaxPoints = 32;

  Device();

  OrvErr ReadGestureCoordinate(uint8_t address_high, uint8_t address_low, uint8_t count, float* x, float* y);
  OrvErr ReadOrientation(float* orientation);

 protected:
  OrvErr PublishSensors() override { return PublishEchoSensors<GestureGeneric, GestureLPTW>(); }
  OrvErr ReadExtraConfig(const OrvDriverProps& props) override;
  OrvErr ReadEvent(uint8_t event[touch::kEchoEventSize]) override;
  OrvErr SetScanModeLowPower() override;
  void TurnOffSensing() override;
  OrvErr WriteTapParams() override;
  // The common block, then (with "long_press_extended_param") extended blocks 1 and 2.
  OrvErr WriteLongPressParams() override;
  OrvErr WriteGestureMask(uint32_t mask) override;
  OrvErr DecodeGesture(const uint8_t event[touch::kEchoEventSize], uint32_t* code, Sample* sample) override;
  void LogGesture(uint32_t code, const Sample& sample) override;

 private:
  // One 15-byte parameter block 0xC0 0x02 `block` + 12 bytes, echo-checked.
  OrvErr WriteBlock(uint8_t block, const uint8_t payload[12]);

  uint8_t orientation_enabled_ = 0;
  uint8_t orientation_scale_ = 0;
};

inline constexpr OrvChipDriverInfo kFtm5Driver = touch::SpiDriverInfo("/dev/ftm5", "FTM5", "FTM5: ");

// Functions of their bytes alone: a long-press gesture event's position, size and pressure
// (data[0], [1], [3], [4]); the tap position in the reply to a coordinate read of `count` points
// (1 .. Device::kMaxPoints; the reply is 4 + 4 x count bytes).
void DecodeLongPressEvent(const uint8_t event[touch::kEchoEventSize], float* data);
void DecodeCoordinateReply(const uint8_t* reply, uint8_t count, float* x, float* y);

class DeviceController : public OrvChipDeviceController<Device, kFtm5Driver> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kFtm5Driver> {};

}  // namespace orv::ftm5
