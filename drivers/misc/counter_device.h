// The counter sensor: a driver without hardware whose every sample is the next value of a
// counter (0, 1, 2, ... up to 2^24 - 1, then 0 again) at whatever rate the framework runs it. One
// CounterDevice per child of "/dev/counter", each publishing one CounterSensor.
#pragma once

#include <cstdint>

#include "drivers/motion/orv_chip_driver.h"
#include "sensor/orv_sensor.h"

namespace orv {

// Requests and timer expiries run on the sensor's own worker group, one at a time.
class CounterSensor : public OrvSensor {
 public:
  static constexpr OrvSensorType kType = 35;       // counter
  static constexpr float kMaxRange = 16777216.0f;  // 2^24: every value is exact in a float
  static constexpr int64_t kMinDelayNs = 500'000;
  static constexpr int64_t kMaxDelayNs = 2'000'000'000;

  CounterSensor();

  // The value after `value`.
  static float NextValue(float value) { return kMaxRange - 1.0f <= value ? 0.0f : value + 1.0f; }
  // The period the sample timer runs at for the framework's `period_ns`.
  static int64_t TimerPeriodNs(int64_t period_ns, int64_t min_delay_ns) {
    return period_ns < min_delay_ns ? min_delay_ns : period_ns;
  }

  // Its worker group, the base's Init without a registry node, then the sensor manager's list.
  // Before the sensor is listed.
  OrvErr Init(OrvDeviceSensor<CounterSensor>* owner);

  uint64_t GetDataVectorSize() const override { return 1; }
  OrvErr StartSampling() override;
  OrvErr StopSampling() override;
  void ProcessSamples(uint64_t fire_time_ns) override;

 private:
  // Sampling worker only; kept across stop and start.
  float value_ = 0.0f;
  refcount::reffed_ptr<OrvSensorLowLatencySamplingWorkerGroup> group_;
};

// Probed and removed on the default worker (or the driver's Deinit caller); GetActivityRate
// under the device manager's mutex.
class CounterDevice : public OrvDevice {
 public:
  OrvErr InitDerived() override;
  void DeinitDerived() override;
  uint32_t GetActivityRate() const override;

  CounterSensor* sensor() const { return sensor_.get(); }

 private:
  OrvDeviceSensor<CounterSensor> sensor_;
};

inline constexpr OrvChipDriverInfo kCounterDriver{
    "/dev/counter",
    "Initializing the Counter device manager.",
    "Deinitializing the Counter device manager.",
    "Failed to create a Counter device.",
};

class CounterDeviceController : public OrvChipDeviceController<CounterDevice, kCounterDriver> {};

// The host registers CounterDeviceMgr::Init and CounterDeviceMgr::Deinit.
class CounterDeviceMgr : public OrvChipDeviceMgr<CounterDeviceController, kCounterDriver> {};

}  // namespace orv
