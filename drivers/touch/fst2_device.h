// The FST2 touch driver: wake gestures (a single tap, a long press) from an FST2 controller on an
// SPI bus shared with the application processor, for each child of "/dev/fst2"
// (drivers/touch/echo_device.h has the device's behaviour and its node). The FST2's own protocol:
// registers read through 0xB1 0x00 <register> (data from byte 4, at most 8 bytes; the event FIFO
// is register 0x60), commands 0xB2 0x00 ... confirmed by an echo event, a tap reported with its
// position in the event; the long-press parameters are read but not sent. Lines go under "ORV"
// with the prefix "FST2: ".
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "drivers/touch/echo_device.h"
#include "drivers/touch/gesture_sensor.h"
#include "sensor/orv_sensor_types.h"

namespace orv::fst2 {

using Sample = touch::Sample;

class Sensor : public touch::EchoSensor {
 protected:
  using touch::EchoSensor::EchoSensor;
};

class GestureGeneric : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchSingleTap;
  GestureGeneric() : Sensor("FST2 Touch Gesture Sensor", "STMicro", kType, touch::kGestureTap) {}
};

class GestureLPTW : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeTouchLongPress;
  GestureLPTW() : Sensor("FST2 Touch Long Press", "STMicro", kType, touch::kGestureLongPress) {}
};

// Probed on the device manager's worker; everything else on the driver's context.
class Device : public touch::EchoDevice {
 public:
  // The controller's frames and registers: a command frame, a register-read frame, and the
  // event register it reads.
  static constexpr uint8_t kCommand = 0xB2;
  static constexpr uint8_t kRegRead = 0xB1;
  static constexpr size_t kRegFrameSize = 12;
  static constexpr uint32_t kMaxRegRead = 8;
  static constexpr uint8_t kRegEvents = 0x60;

  Device();

  // The register-read frame of `address` (its low 8 bits): kOrvErrOutOfRange, logged, for a read of
  // more than 8 bytes.
  static OrvErr RegisterReadFrame(uint16_t address, uint32_t length, uint8_t frame[kRegFrameSize]);
  OrvErr ReadFWReg(uint16_t address, uint8_t* data, uint32_t length);

 protected:
  OrvErr PublishSensors() override { return PublishEchoSensors<GestureGeneric, GestureLPTW>(); }
  OrvErr ReadEvent(uint8_t event[touch::kEchoEventSize]) override;
  OrvErr SetScanModeLowPower() override;
  void TurnOffSensing() override;
  OrvErr WriteTapParams() override;
  // The FST2 takes no long-press parameters.
  OrvErr WriteLongPressParams() override { return kOrvErrNone; }
  OrvErr WriteGestureMask(uint32_t mask) override;
  OrvErr DecodeGesture(const uint8_t event[touch::kEchoEventSize], uint32_t* code, Sample* sample) override;
  void LogGesture(uint32_t code, const Sample& sample) override;
};

inline constexpr OrvChipDriverInfo kFst2Driver = touch::SpiDriverInfo("/dev/fst2", "FST2", "FST2: ");

// A gesture report event (0x53 0x02): its code (0 for an id the controller does not send) and,
// for a tap, its position in the sample; a function of the event's bytes alone.
void DecodeGestureEvent(const uint8_t event[touch::kEchoEventSize], uint32_t* code, Sample* sample);

class DeviceController : public OrvChipDeviceController<Device, kFst2Driver> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kFst2Driver> {};

}  // namespace orv::fst2
