// The MLX90632 far-infrared thermometer driver: one mlx90632::Mlx90632Device per child of
// "/dev/mlx90632" whose chip answers its product code on its I2C bus (16-bit register addresses
// and values, both big-endian), publishing a TemperatureSensor (type 56, the chip's normal
// measurement mode) and an ExtendedTemperatureSensor (type 67, its extended-range mode). Each
// sample holds the ambient and the object temperature in degrees Celsius and the four raw words
// they came from.
//
// The probe validates the EEPROM (a CRC-16 over the calibration words; a chip that fails three
// times gives every sample accuracy 1 instead of 4) and reads the calibration constants. The
// chip idles in extended mode, stepping; the first sensor to start runs it continuously in its
// mode, and the normal sensor takes the mode over while both run (the extended sensor then repeats
// the normal sensor's values with its own time). Every change of mode resets the chip, and no
// sample is read until its measurement cycle has reached the mode's last position. Both sensors
// poll on their timers, on the driver's context.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "sensor/orv_sensor_types.h"

namespace orv::mlx90632 {

enum MeasurementMode : uint32_t { kNormal = 0, kExtended = 1 };

// The calibration constants as the temperature algorithms use them.
struct Constants {
  // In the order of the EEPROM table, each its raw value over its divisor (see kCal...).
  double cal[20];
  double ha;
  double hb;
};

// The temperatures of one measurement, and the raw words of a normal one.
struct Measurement {
  double object;
  double ambient;
  float raw[4];
};

// One sample: its accuracy, the ambient and object temperature and the four raw words, its time.
struct Sample {
  uint32_t accuracy;
  float values[6];
  uint64_t timestamp_ns;
};

class Mlx90632Device;

// On the driver's context.
class Mlx90632Sensor : public OrvChipSensor<Mlx90632Device> {
 public:
  uint64_t GetDataVectorSize() const override { return 6; }
  MeasurementMode mode() const { return mode_; }

 protected:
  Mlx90632Sensor(MeasurementMode mode, const char* name, OrvSensorType type, float max_range, float resolution,
                 int64_t period_ns);

  OrvErr PowerUp(Mlx90632Device& device) override;
  OrvErr PowerDown(Mlx90632Device& device) override;
  void Sample(Mlx90632Device& device, uint64_t time_ns) override;

 private:
  const MeasurementMode mode_;
};

class TemperatureSensor : public Mlx90632Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeInfraredTemperature;
  static constexpr int64_t kPeriodNs = 15'625'000;
  TemperatureSensor();
};

class ExtendedTemperatureSensor : public Mlx90632Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeInfraredTemperatureExtended;
  static constexpr int64_t kPeriodNs = 50'000'000;
  ExtendedTemperatureSensor();
};

// The chip operations run on the driver's context (see OrvChipDevice), the probe's on the
// probe's thread before any sensor is listed.
class Mlx90632Device : public OrvChipDevice {
 public:
  static constexpr uint16_t kRegProductCode = 0x2409;
  static constexpr uint16_t kRegCalibration = 0x240C;
  static constexpr size_t kCalibrationBytes = 74;
  static constexpr uint16_t kRegCustomer = 0x2481;
  static constexpr size_t kCustomerBytes = 4;
  static constexpr uint16_t kRegControl = 0x3001;
  static constexpr uint16_t kRegCommand = 0x3005;
  static constexpr uint16_t kRegStatus = 0x3FFF;
  // The control register's power mode (a power-mode index) and measurement select; the status
  // register's new-data bit and cycle position.
  static constexpr OrvRegField16 kControlPowerMode{kRegControl, 0x0006};
  static constexpr OrvRegField16 kControlMeasurementSelect{kRegControl, 0x01F0};
  static constexpr OrvRegField16 kStatusNewData{kRegStatus, 0x0001};
  static constexpr OrvRegField16 kStatusCycle{kRegStatus, 0x007C};
  static constexpr uint16_t kRegNormalResults = 0x4003;
  static constexpr uint16_t kRegExtendedResults = 0x4033;
  static constexpr uint16_t kProductMask = 0x1FF;
  static constexpr uint16_t kProduct = 0x21;
  static constexpr uint16_t kAddressedReset = 6;
  static constexpr uint64_t kResetWaitNs = 150'000;
  static constexpr uint32_t kAccuracyValidated = 4;
  static constexpr uint32_t kAccuracyUnvalidated = 1;
  // Indices into Constants::cal.
  enum Cal : size_t {
    kPr = 0,
    kPg = 1,
    kPt = 2,
    kPo = 3,
    kEa = 12,
    kEb = 13,
    kFa = 14,
    kFb = 15,
    kGa = 16,
    kGb = 17,
    kKa = 18
  };

  // CRC-16-CCITT (polynomial 0x1021, initial value 0, most significant bit first, no final XOR).
  static uint16_t CrcCcitt16(const uint8_t* data, int len);
  // Whether a read of `len` bytes from `addr` into `buf` lies within the chip's registers: 15
  // (logged) when not.
  static OrvErr CheckReadRange(uint16_t addr, const void* buf, size_t len);
  // The calibration constants of the 74 bytes from 0x240C, and the customer constants of the 4
  // from 0x2481, in bus order.
  static void DecodeCalibration(const uint8_t* calibration, Constants* out);
  static void DecodeCustomer(const uint8_t* customer, Constants* out);
  // The temperatures of the normal-mode words W3..W8 (0x4003..0x4008) at cycle position `cycle`,
  // and of the extended-mode words X0..X7 (0x4033..0x403A).
  static Measurement NormalTemperatures(const Constants& c, const int16_t words[6], uint16_t cycle);
  static Measurement ExtendedTemperatures(const Constants& c, const int16_t words[8]);

  // Each is one transfer on the bus (which the probe or a running sensor holds: 14 without).
  OrvErr ReadRegister(uint16_t addr, uint16_t* value);
  OrvErr WriteRegister(uint16_t addr, uint16_t value);
  OrvErr ReadRegisterRange(uint16_t addr, uint8_t* buf, size_t len);

  // A sensor of `mode` starts or stops: the chip's power and measurement mode follow.
  OrvErr OnSensorChangeSampling(MeasurementMode mode, bool start);
  // At a tick of `caller`'s timer: whether a measurement filled `sample`.
  bool OnSamplingTimer(MeasurementMode caller, Sample* sample);
  // 0 while no sensor runs; then 20 in extended mode and 64 in normal mode.
  uint32_t GetActivityRate() const override { return activity_hz_.load(std::memory_order_relaxed); }

  uint32_t accuracy() const { return accuracy_; }
  const Constants& constants() const { return constants_; }

 protected:
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;

 private:
  // The chip reset, then the control register for the power and measurement mode.
  OrvErr AddressedReset();
  OrvErr UpdateMeasurementCtlReg();
  OrvErr ValidateEEPROM();
  OrvErr ReadCalParamsFromDevice();
  OrvErr ReadCustomerCalParamsFromDevice();
  OrvErr ReadTemperature(uint16_t cycle);
  OrvErr ReadExtendedTemperature();
  // `count` signed words from `addr` (8 at most).
  OrvErr ReadWords(uint16_t addr, int16_t* words, size_t count);
  // The measurement's temperatures and raw words, kept for the samples; 15 for one that is not a
  // number.
  OrvErr Store(const Measurement& m);
  OrvRegistryNode* GetSensorRegistry(const char* name, refcount::reffed_ptr<OrvRegistryNode>* child);

  // Read by the probe.
  Constants constants_ = {};
  uint32_t accuracy_ = kAccuracyUnvalidated;
  // Set by the probe, then on the context.
  bool data_ready_ = false;
  uint32_t power_mode_ = 1;
  MeasurementMode measurement_mode_ = kExtended;
  bool normal_active_ = false;
  bool extended_active_ = false;
  uint64_t sample_time_ns_ = 0;
  float object_temp_ = 0.0f;
  float ambient_temp_ = 0.0f;
  float raw_[4] = {};
  // The values above come from a measurement completed since the last change of mode.
  bool measured_ = false;
  // For GetActivityRate, from any thread.
  std::atomic<uint32_t> activity_hz_{0};
  OrvDeviceSensor<TemperatureSensor> temp_;
  OrvDeviceSensor<ExtendedTemperatureSensor> ext_temp_;
};

inline constexpr OrvChipDriverInfo kMlx90632Driver{
    .registry_path = "/dev/mlx90632",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to allocate device from LowPower heap.",
    .device_deinit_line = "Deinitializing device.",
    .context_name = "MLX90632",
    .bus = {.kind = OrvChipBusKind::kI2c,
            .handle_alloc_failure = "Failed to allocate bus handle.",
            .init_failure = "Failed to initialize parameters from registry.",
            .config_failure = "Failed to initialize bus parameters from registry."},
    .log_prefix = "MLX90632: ",
};

class DeviceController : public OrvChipDeviceController<Mlx90632Device, kMlx90632Driver> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kMlx90632Driver> {};

}  // namespace orv::mlx90632
