// The TMD2725 proximity driver: one Tmd2725Device per child of "/dev/tmd2725" whose chip answers
// its ID register, publishing one Tmd2725Prox that polls the 8-bit proximity count on its sample
// timer. The device opens its bus through the I2C manager while the probe or sampling needs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/orv_i2c_mgr.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "drivers/motion/orv_chip_driver.h"
#include "sensor/orv_sensor.h"

namespace orv {

class Tmd2725Device;

// Start, stop and sampling on the sensor framework's workers, one at a time; Init and Detach from
// the device's probe and removal (default worker).
class Tmd2725Sensor : public OrvSensor {
 public:
  // Stores the device, the base's Init without a registry node, then the sensor manager's list.
  OrvErr Init(Tmd2725Device* device, OrvDeviceSensor<Tmd2725Sensor>* owner) ORV_EXCLUDES(device_mutex_);
  // The device goes: the chip is switched off when sampling and the sensor no longer reaches it.
  // The framework may still stop the sensor afterwards (its teardown runs on its own worker).
  void Detach() ORV_EXCLUDES(device_mutex_);

  uint64_t GetDataVectorSize() const override { return 1; }
  OrvErr StartSampling() override ORV_EXCLUDES(device_mutex_);
  OrvErr StopSampling() override ORV_EXCLUDES(device_mutex_);
  void ProcessSamples(uint64_t now_ns) override ORV_EXCLUDES(device_mutex_);

 private:
  // Writes ENABLE = 0 and gives up the bus when sampling holds it.
  void DisableUnderLock() ORV_REQUIRES(device_mutex_);

  // Guards the device pointer and the sampling hold of its bus, against the device's removal.
  OrvMutex device_mutex_;
  Tmd2725Device* device_ ORV_GUARDED_BY(device_mutex_) = nullptr;
  bool bus_enabled_ ORV_GUARDED_BY(device_mutex_) = false;
};

class Tmd2725Prox : public Tmd2725Sensor {
 public:
  static constexpr OrvSensorType kType = 3;  // proximity
  Tmd2725Prox();
};

// Probed and removed on the default worker; the register accesses from the probe or the sensor's
// sampling worker, which never overlap; GetActivityRate under the device manager's mutex.
class Tmd2725Device : public OrvDevice {
 public:
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegId = 0x92;
  static constexpr uint8_t kRegPdata = 0x9C;
  static constexpr uint8_t kId = 0xE4;
  static constexpr uint8_t kEnableProx = 0x05;  // power on and proximity enable
  static constexpr uint64_t kTransferTimeoutNs = 10'000'000;

  // Bits of the bus users: the probe and sampling each hold the bus open.
  enum BusUseType : uint32_t { kBusUseProbe = 0, kBusUseSampling = 1 };

  ~Tmd2725Device() override;

  OrvErr InitDerived() override;
  void DeinitDerived() override;
  uint32_t GetActivityRate() const override;

  OrvErr OpenBus(BusUseType use);
  void CloseBus(BusUseType use);
  // One transfer each; the bus must be open.
  OrvErr ReadReg(uint8_t reg, uint8_t* buf, size_t len);
  OrvErr WriteReg(uint8_t reg, uint8_t value);

  Tmd2725Sensor* sensor() const { return sensor_.get(); }

  // The whole text a number in base 0 (decimal, 0x-hex, 0-octal) that fits 32 bits.
  static bool ParseU32(const char* text, uint32_t* out);

 private:
  // Marks the chip detected and publishes a new proximity sensor in place of any earlier one.
  OrvErr PublishSensor();

  char* bus_name_ = nullptr;
  // Only the first two fields are read from the node; the I3C ones stay zero.
  OrvI2cConfig i2c_config_{};
  OrvDeviceSensor<Tmd2725Sensor> sensor_;
  OrvI2cClient* client_ = nullptr;
  uint32_t bus_users_ = 0;
};

inline constexpr OrvChipDriverInfo kTmd2725Driver{
    "/dev/tmd2725",
    "Initializing the TMD2725 device manager.",
    "Deinitializing the TMD2725 device manager.",
    "Failed to create a TMD2725 device.",
};

class Tmd2725DeviceController : public OrvChipDeviceController<Tmd2725Device, kTmd2725Driver> {};

// The host registers Tmd2725DeviceMgr::Init and Tmd2725DeviceMgr::Deinit.
class Tmd2725DeviceMgr : public OrvChipDeviceMgr<Tmd2725DeviceController, kTmd2725Driver> {};

}  // namespace orv
