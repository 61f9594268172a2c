// The TMD2725 proximity driver: one Tmd2725Device per child of "/dev/tmd2725" whose chip answers
// its ID register on its I2C bus, publishing one Tmd2725Prox that polls the 8-bit proximity count
// on its sample timer.
#pragma once

#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

class Tmd2725Device;

class Tmd2725Prox : public OrvChipSensor<Tmd2725Device> {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeProximity;
  Tmd2725Prox();
  uint64_t GetDataVectorSize() const override { return 1; }

 protected:
  OrvErr PowerUp(Tmd2725Device& device) override;
  OrvErr PowerDown(Tmd2725Device& device) override;
  void Sample(Tmd2725Device& device, uint64_t time_ns) override;
};

class Tmd2725Device : public OrvChipDevice {
 public:
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegId = 0x92;
  static constexpr uint8_t kRegPdata = 0x9C;
  static constexpr uint8_t kId = 0xE4;
  static constexpr uint8_t kEnableProx = 0x05;  // power on and proximity enable

 protected:
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;

 private:
  OrvDeviceSensor<Tmd2725Prox> prox_;
};

inline constexpr OrvChipDriverInfo kTmd2725Driver{
    .registry_path = "/dev/tmd2725",
    .mgr_init_line = "Initializing the TMD2725 device manager.",
    .mgr_deinit_line = "Deinitializing the TMD2725 device manager.",
    .device_alloc_failure = "Failed to create a TMD2725 device.",
    .device_deinit_line = "Deinitializing the TMD2725 device.",
    .context_name = "TMD2725",
    .bus = {.kind = OrvChipBusKind::kI2c, .sensor_open_failure = "Failed to open the bus to the sensor."},
};

class Tmd2725DeviceController : public OrvChipDeviceController<Tmd2725Device, kTmd2725Driver> {};

// The host registers Tmd2725DeviceMgr::Init and Tmd2725DeviceMgr::Deinit.
class Tmd2725DeviceMgr : public OrvChipDeviceMgr<Tmd2725DeviceController, kTmd2725Driver> {};

}  // namespace orv
