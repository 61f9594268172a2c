// The counter sensor: a driver without hardware whose every sample is the next value of a
// counter (0, 1, 2, ... up to 2^24 - 1, then 0 again) at whatever rate the framework runs it. One
// CounterDevice per child of "/dev/counter", each publishing one CounterSensor.
#pragma once

#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

class CounterDevice;

// On the driver's context, like every driver's sensor: the counter needs no lock.
class CounterSensor : public OrvChipSensor<CounterDevice> {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeCounter;
  static constexpr float kMaxRange = 16777216.0f;  // 2^24: every value is exact in a float
  static constexpr int64_t kMinDelayNs = 500'000;
  static constexpr int64_t kMaxDelayNs = 2'000'000'000;

  CounterSensor();
  // The value after `value`.
  static float NextValue(float value) { return kMaxRange - 1.0f <= value ? 0.0f : value + 1.0f; }
  uint64_t GetDataVectorSize() const override { return 1; }

 protected:
  OrvErr PowerUp(CounterDevice&) override { return kOrvErrNone; }
  OrvErr PowerDown(CounterDevice&) override { return kOrvErrNone; }
  void Sample(CounterDevice&, uint64_t time_ns) override;

 private:
  // Kept across stop and start.
  float value_ = 0.0f;
};

class CounterDevice : public OrvChipDevice {
 public:
  CounterSensor* sensor() const { return sensor_.get(); }

 protected:
  OrvErr Identify(bool* present) override { return kOrvErrNone; }
  OrvErr Publish() override;

 private:
  OrvDeviceSensor<CounterSensor> sensor_;
};

inline constexpr OrvChipDriverInfo kCounterDriver{
    .registry_path = "/dev/counter",
    .mgr_init_line = "Initializing the Counter device manager.",
    .mgr_deinit_line = "Deinitializing the Counter device manager.",
    .device_alloc_failure = "Failed to create a Counter device.",
    .device_deinit_line = "Deinitializing the Counter device.",
    .context_name = "Counter Sensor",
};

class CounterDeviceController : public OrvChipDeviceController<CounterDevice, kCounterDriver> {};

// The host registers CounterDeviceMgr::Init and CounterDeviceMgr::Deinit.
class CounterDeviceMgr : public OrvChipDeviceMgr<CounterDeviceController, kCounterDriver> {};

}  // namespace orv
