// The Texas Instruments DRV5032 hall-effect switch on a GPIO pin ("gpio_id"): one Drv5032Device per
// child of "/dev/drv5032", publishing Drv5032Sensor, 1.0 while a magnet is near (the pin low) and
// 0.0 when it went. The first switch (instance 0) also tells the system whether the lid is closed:
// a lid event with every sample, subtype 1 for a magnet, 2 without.
//
// The pin is read at every start, and at each edge of its line ("intr_id", both edges), which
// the device holds for its life, so its events flow whether or not the sensor runs. The line's
// edges that come while one waits for the driver are merged into one; the pin, read then, tells
// where the switch stands after them. Where no platform delivers the line the sensor's timer reads
// the pin at each tick while it runs (an on-change client's at the skeleton's on-change period).
#pragma once

#include <cstdint>

#include "bus/orv_gpio_mgr.h"
#include "drivers/common/orv_chip_driver.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

class Drv5032Device;

// On the driver's context.
class Drv5032Sensor : public OrvChipSensor<Drv5032Device> {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeHallSwitch;
  static constexpr float kDetect = 1.0f;
  static constexpr float kRelease = 0.0f;

  Drv5032Sensor();
  uint64_t GetDataVectorSize() const override { return 1; }
  // A sample, after its lid event for instance 0, whether or not the sample is accepted. The lid
  // event, and the sample of an on-change client, come only when the value changed, and once
  // after each start.
  void OnSample(float value, uint64_t time_ns);

 protected:
  OrvErr Configure(OrvRegistryNode* node) override;
  OrvErr PowerUp(Drv5032Device& device) override;
  OrvErr PowerDown(Drv5032Device& device) override;
  void Sample(Drv5032Device& device, uint64_t time_ns) override;

 private:
  // The last value taken; none since the start.
  float last_ = kRelease;
  bool has_last_ = false;
};

// Probed on the device manager's worker; the rest on the driver's context.
class Drv5032Device : public OrvChipDevice {
 public:
  // The line's trigger kind when the node names none: both edges.
  static constexpr int32_t kBothEdges = 3;

  // The sample the pin's level stands for: low means a magnet.
  static float ValueOfLevel(uint32_t level) { return level == 1 ? Drv5032Sensor::kRelease : Drv5032Sensor::kDetect; }

  // The pin's level reported at `time_ns`; a failed read is logged and returned.
  OrvErr ReportPin(uint64_t time_ns);
  // An edge of the line.
  void InterruptTask(uint64_t time_ns) override { (void)ReportPin(time_ns); }

  uint32_t priority() const { return priority_; }

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;
  void Unpublish() override { gpio_ = nullptr; }

 private:
  OrvDeviceSensor<Drv5032Sensor> sensor_;
  refcount::reffed_ptr<OrvGpio> gpio_;
  int32_t intr_id_ = -1;
  uint32_t priority_ = 0;
};

inline constexpr OrvChipDriverInfo kDrv5032Driver{
    .registry_path = "/dev/drv5032",
    .mgr_init_line = "Initializing the Drv5032 device manager.",
    .mgr_deinit_line = "Deinitializing the Drv5032 device manager.",
    .device_alloc_failure = "Failed to create a Drv5032 device.",
    .device_deinit_line = "Deinitializing the Drv5032 device.",
    .context_name = "Drv5032",
    .intr = {.used = true,
             .default_type = Drv5032Device::kBothEdges,
             .id_failure = "Error %d getting interrupt ID -1!",
             .attach_failure = "Drv5032: Interrupt %d is not delivered (%d); the pin is read at the sensor's ticks."},
};

class Drv5032DeviceController : public OrvChipDeviceController<Drv5032Device, kDrv5032Driver> {};

// The host registers Drv5032DeviceMgr::Init and Drv5032DeviceMgr::Deinit.
class Drv5032DeviceMgr : public OrvChipDeviceMgr<Drv5032DeviceController, kDrv5032Driver> {};

}  // namespace orv
