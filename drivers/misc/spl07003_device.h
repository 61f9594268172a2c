// The SPL07-003 barometer driver on I2C: one Spl07003Device per child of "/dev/spl07003" whose chip
// answers 0x11, publishing a pressure sensor (hPa) and a temperature sensor (degrees Celsius), each
// with its registry child ("baro", "temp"). The chip measures both continuously at its one rate
// while either sensor runs; each sensor polls its 24-bit result on its own 40 ms timer, whatever
// period was asked, and compensates it with the coefficients read at the probe. The pressure
// sensor reads the temperature first while the temperature sensor does not run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "sensor/orv_sensor_types.h"

namespace orv::spl07003 {

class Spl07003Device;

// The chip's coefficients, decoded from its 21 bytes (two's complement of 12, 16 and 20 bits).
struct Coefficients {
  float c00, c10, c20, c30, c40, c01, c11, c21, c31;
  float c0, c1;

  static constexpr size_t kSize = 21;
  static Coefficients Decode(const uint8_t* b);
  // Degrees Celsius, and hPa, from raw values.
  float Temperature(int32_t raw_t) const;
  float Pressure(int32_t raw_p, float raw_t) const;
};

// One row of the rate table: off, and the one rate the chip runs at.
struct RateRow {
  uint64_t period_ns;
  uint8_t code;
};
inline constexpr RateRow kRateTable[2] = {{0, 0x00}, {40'000'000, 0x0C}};

// Requests and timer expiries of both sensors run on the driver's context.
class Spl07003Sensor : public OrvChipSensor<Spl07003Device> {
 public:
  static constexpr int64_t kPeriodNs = 40'000'000;
  // The sensors' lines begin with it, not with the device's prefix.
  static constexpr const char* kOrvChipLogPrefix = "Spl07003Sensor: ";

  uint64_t GetDataVectorSize() const override { return 1; }
  uint8_t index() const { return index_; }
  uint8_t data_register() const { return data_register_; }
  const char* registry_node_name() const { return node_name_; }
  // The sensor's reading into the framework.
  void Report(float value, uint64_t time_ns) { Deliver(&value, 1, time_ns); }

 protected:
  Spl07003Sensor(uint8_t index, uint8_t data_register, const char* node_name)
      : index_(index), data_register_(data_register), node_name_(node_name) {}

  OrvErr PowerUp(Spl07003Device& device) override;
  OrvErr PowerDown(Spl07003Device& device) override;
  void Sample(Spl07003Device& device, uint64_t time_ns) override;
  // The chip's one rate, whatever was asked: a new period changes nothing.
  int64_t PollPeriodNs() const override { return kPeriodNs; }
  PeriodChange period_change() const override { return PeriodChange::kLive; }

 private:
  const uint8_t index_;
  const uint8_t data_register_;
  const char* const node_name_;
};

class Spl07003Baro : public Spl07003Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypePressure;
  static constexpr float kSensitivity = 1.2715658e-7f;  // 1 / 7864320
  Spl07003Baro();
};

class Spl07003Temp : public Spl07003Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypePressureTemperature;
  static constexpr float kSensitivity = 1.0f / 524288.0f;  // 2^-19
  Spl07003Temp();
};

// The chip operations run on the driver's context (see OrvChipDevice).
class Spl07003Device : public OrvChipDevice {
 public:
  // The pressure's and the temperature's raw readings, three bytes each, most significant first.
  static constexpr uint8_t kRegPrsData = 0x00;
  static constexpr uint8_t kRegTmpData = 0x03;
  // The pressure, temperature and measurement configuration, written together from the first.
  static constexpr uint8_t kRegPrsCfg = 0x06;
  static constexpr uint8_t kRegTmpCfg = 0x07;
  static constexpr uint8_t kRegMeasCfg = 0x08;
  static constexpr uint8_t kRegId = 0x0D;
  static constexpr uint8_t kRegCoef = 0x10;
  static constexpr uint8_t kId = 0x11;
  // The rate code of each configuration; the pressure's low bits hold 3 whatever the rate.
  static constexpr OrvRegField kPrsRate{kRegPrsCfg, 0xF0};
  static constexpr OrvRegField kPrsLow{kRegPrsCfg, 0x0F};
  static constexpr uint8_t kPrsLowBits = 3;
  static constexpr OrvRegField kTmpRate{kRegTmpCfg, 0xF0};
  // Continuous pressure and temperature measurement, while a sensor runs.
  static constexpr OrvRegField kMeasCtrl{kRegMeasCfg, 0x07};
  static constexpr uint8_t kMeasureContinuously = 0x07;

  // What the sensor `index` asks: enabled with a period, or off (period 0).
  OrvErr ConfigSampling(uint8_t index, uint64_t period_ns, uint64_t latency_ns);
  // Reads, compensates and (while enabled) reports sensor `index`'s result.
  OrvErr ReadAndProcessSensorData(uint8_t index, uint64_t time_ns);
  static uint8_t GetOdrIndex(uint64_t period_ns) { return period_ns != 0 ? 1 : 0; }
  const Coefficients& coefficients() const { return coef_; }

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;

 private:
  struct SensorInfo {
    bool enabled = false;
    uint8_t rate_index = 0;
    uint64_t latency_ns = 0;
  };

  OrvErr InitializeSensors();
  OrvErr SetSensorCoefficients();
  OrvErr UpdateSensorConfiguration();
  Spl07003Sensor* sensor(uint8_t index) const { return index == 0 ? baro_.get() : temp_.get(); }

  SensorInfo info_[2];
  Coefficients coef_{};
  float last_raw_t_ = 0;
  OrvDeviceSensor<Spl07003Sensor> baro_;
  OrvDeviceSensor<Spl07003Sensor> temp_;
};

inline constexpr OrvChipDriverInfo kSpl07003Driver{
    .registry_path = "/dev/spl07003",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to allocate Spl07003Dev obj from LowPower heap.",
    .device_deinit_line = "Deinitializing device.",
    .context_name = "SPL07003",
    .bus = {.kind = OrvChipBusKind::kI2c,
            .open_failure = "I2C connection not active, return.",
            .handle_alloc_failure = "Failed to allocate bus handle.",
            .settings_failure = "Failed to initialize parameters from registry."},
    .log_prefix = "Spl07003Device: ",
    .mgr_log_prefix = "Spl07003DeviceMgr: ",
    .controller_log_prefix = "Spl07003DeviceController: ",
};

class Spl07003DeviceController : public OrvChipDeviceController<Spl07003Device, kSpl07003Driver> {};

// The host registers Spl07003DeviceMgr::Init and Spl07003DeviceMgr::Deinit.
class Spl07003DeviceMgr : public OrvChipDeviceMgr<Spl07003DeviceController, kSpl07003Driver> {};

}  // namespace orv::spl07003
