// The STMicro LIS2MDL three-axis magnetometer with its temperature sensor, on I2C or I3C: one
// Lis2mdlDevice per child of "/dev/lis2mdl", publishing Lis2mdlMag (the field in uT, with the
// charging-current compensation of OrvMagSensor) and Lis2mdlTemp (degrees Celsius). Both share
// one configuration: the chip measures continuously at the rate that serves the shorter of the two
// periods, and each reading, on the chip's data-ready line ("intr_id"), goes to every enabled
// sensor. Where no platform delivers the line each sensor's timer reads the chip at its period,
// and a reading found there goes to both sensors in the same way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_device_stats.h"
#include "sensor/orv_mag_sensor.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

// One reading of the chip.
struct Lis2mdlSample {
  bool valid;
  uint64_t timestamp_ns;
  float x, y, z;      // uT
  float temperature;  // degrees Celsius
  // The field's words, which the self test averages.
  int16_t words[3];
};

class Lis2mdlDevice;

// What the two sensors share, on the driver's context.
template <class Base>
class Lis2mdlSensor : public OrvChipSensor<Lis2mdlDevice, Base> {
 public:
  // The chip's period (0: stopped), as the device sets it.
  void SetChipPeriod(int64_t ns) { this->SetHwPeriod(ns); }

 protected:
  OrvErr Configure(OrvRegistryNode* node) override;
  virtual OrvErr UpdateParametersFromRegistry(const OrvRegistryNode* node) = 0;
  // A tick of the timer that stands in for the data-ready line.
  void Sample(Lis2mdlDevice& device, uint64_t time_ns) override;
};

class Lis2mdlMag : public Lis2mdlSensor<OrvMagSensor> {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeMagneticField;
  Lis2mdlMag();
  uint64_t GetDataVectorSize() const override { return 3; }
  OrvErr RunSelfTest(bool* passed) override;
  void OnNewSample(const Lis2mdlSample& sample);

 protected:
  OrvErr UpdateParametersFromRegistry(const OrvRegistryNode* node) override;
  OrvErr PowerUp(Lis2mdlDevice& device) override;
  OrvErr PowerDown(Lis2mdlDevice& device) override;
};

class Lis2mdlTemp : public Lis2mdlSensor<OrvSensor> {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeMagnetometerTemperature;
  Lis2mdlTemp();
  uint64_t GetDataVectorSize() const override { return 1; }
  void OnNewSample(const Lis2mdlSample& sample);

 protected:
  OrvErr UpdateParametersFromRegistry(const OrvRegistryNode* node) override;
  OrvErr PowerUp(Lis2mdlDevice& device) override;
  OrvErr PowerDown(Lis2mdlDevice& device) override;
};

// Probed on the device manager's worker; the operations on the driver's context; GetActivityRate
// under the device manager's mutex and the dump from the statistics reader, which read atomics.
class Lis2mdlDevice : public OrvChipDevice {
 public:
  static constexpr uint8_t kRegWhoAmI = 0x4F;
  static constexpr uint8_t kRegCfgA = 0x60;
  static constexpr uint8_t kRegCfgB = 0x61;
  static constexpr uint8_t kRegCfgC = 0x62;
  static constexpr uint8_t kRegIntCtrl = 0x63;
  static constexpr uint8_t kRegStatus = 0x67;
  static constexpr uint8_t kRegData = 0x68;
  static constexpr uint8_t kRegTemp = 0x6E;
  static constexpr uint8_t kId = 0x40;
  // CFG_REG_A: temperature compensation, the rate code (0 to 3: 10, 20, 50, 100 Hz), the mode
  // (3: idle, 0: continuous).
  static constexpr OrvRegField kCfgATempComp{kRegCfgA, 0x80};
  static constexpr OrvRegField kCfgAOdr{kRegCfgA, 0x0C};
  static constexpr OrvRegField kCfgAMode{kRegCfgA, 0x03};
  static constexpr uint8_t kModeContinuous = 0;
  static constexpr uint8_t kModeIdle = 3;
  static constexpr uint8_t kCfgCActive = 0x11;
  static constexpr uint8_t kCfgCIdle = 0x10;
  static constexpr uint8_t kCfgCSelfTest = 0x12;
  static constexpr uint8_t kIntCtrl = 0x05;
  static constexpr OrvRegField kStatusNewData{kRegStatus, 0x08};
  static constexpr float kUtPerCount = 0.15f;
  static constexpr float kMagMaxRange = 4915.2f;
  // Readings are valid from this long after a reconfiguration.
  static constexpr uint64_t kSettleNs = 9'399'936;
  static constexpr int64_t kNoPeriod = std::numeric_limits<int64_t>::max();

  // The rate code for a period (0: 10 Hz ... 3: 100 Hz), its period and its rate in Hz.
  static uint8_t OdrCode(int64_t period_ns);
  static int64_t OdrPeriodNs(uint8_t code);
  static uint32_t OdrHz(uint8_t code);
  // The self test's verdict on the averaged field without and with the test's offset, in counts:
  // 0 when every axis differs by 1.5 to 30 uT, else 2. The counts are subtracted before they are
  // scaled, so a shift of exactly 10 or 200 counts is exactly 1.5 or 30 uT whatever the field.
  static OrvErr JudgeSelfTest(const double no_st[3], const double st[3]);

  // ---- For the sensors, on the context ----
  OrvErr OnMagStartSampling(int64_t period_ns, int64_t latency_ns);
  OrvErr OnMagStopSampling();
  OrvErr OnTempStartSampling(int64_t period_ns, int64_t latency_ns);
  OrvErr OnTempStopSampling();
  OrvErr RunBuiltInSelfTest();
  // A reading at `time_ns` to each enabled sensor: the data-ready line's edge, or a tick of a
  // sensor's timer.
  void InterruptTask(uint64_t time_ns) override;

  uint32_t priority() const { return priority_; }
  uint32_t GetActivityRate() const override;
  static void DumpCallback(void* device, char* buffer, size_t size);
  void DumpCallback(char* buffer, size_t size) const;

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;
  void Unpublish() override;

 private:
  struct Average {
    bool valid;
    uint64_t count;
    double words[3];
  };

  OrvErr UpdateOperatingMode();
  OrvErr UpdateDeviceRegisters();
  Lis2mdlSample ReadOutputSample();
  OrvErr ExecuteSelfTestRoutine();
  Average AverageMagReadingDuringSelfTest(uint64_t count);
  // One register written; a failure logs `failure` after the driver's prefix (one %d, the error).
  OrvErr WriteReg(uint8_t reg, uint8_t value, const char* failure);
  bool any_enabled() const {
    return mag_enabled_.load(std::memory_order_relaxed) || temp_enabled_.load(std::memory_order_relaxed);
  }

  OrvDeviceSensor<Lis2mdlMag> mag_;
  OrvDeviceSensor<Lis2mdlTemp> temp_;
  uint32_t priority_ = 0;
  OrvDeviceTextDump dump_;

  // On the context; the dumped ones atomic.
  std::atomic<bool> mag_enabled_{false};
  std::atomic<int64_t> mag_period_ns_{0};
  int64_t mag_latency_ns_ = 0;
  std::atomic<bool> temp_enabled_{false};
  std::atomic<int64_t> temp_period_ns_{0};
  int64_t temp_latency_ns_ = 0;
  uint64_t settle_deadline_ns_ = 0;
  std::atomic<uint64_t> enable_ns_{0};
  std::atomic<uint64_t> disable_ns_{0};
  std::atomic<uint64_t> last_intr_ns_{0};
  std::atomic<uint8_t> odr_code_{0};
};

inline constexpr OrvChipDriverInfo kLis2mdlDriver{
    .registry_path = "/dev/lis2mdl",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to allocate device from LowPower heap.",
    .device_deinit_line = "Deinitializing device.",
    .context_name = "LIS2MDL",
    .bus = {.kind = OrvChipBusKind::kI2c,
            .handle_alloc_failure = "Failed to allocate Lis2mdlBus object.",
            .init_failure = "Failed to initialize parameters from registry.",
            .config_failure = "Failed to intialize bus parameters from registry."},
    .intr = {.used = true,
             .id_failure = "Failed to get interrupt ID from registry.",
             .attach_failure = "Interrupt %d is not delivered (%d); the chip is read on the sensors' timers."},
    .log_prefix = "LIS2MDL: ",
};

class Lis2mdlDeviceController : public OrvChipDeviceController<Lis2mdlDevice, kLis2mdlDriver> {};

// The host registers Lis2mdlDeviceMgr::Init and Lis2mdlDeviceMgr::Deinit.
class Lis2mdlDeviceMgr : public OrvChipDeviceMgr<Lis2mdlDeviceController, kLis2mdlDriver> {};

}  // namespace orv
