// The ICP-10101 barometer driver on I2C: one Device per child of "/dev/icp10101" whose chip answers
// its identity command, publishing a pressure sensor (hPa) and a temperature sensor (degrees
// Celsius), each with its registry child ("baro", "temp"). The chip has no registers: the driver
// sends 16-bit commands and reads words checked by their CRC-8. It reads four calibration words from
// the chip's OTP at the probe; while a sensor runs, a timer at the smaller of the two periods starts
// one conversion in the quietest mode that fits the period, and a one-shot timer reads it once the
// conversion time has passed, converts it and reports it to both sensors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/misc/orv_pressure_pair.h"
#include "sensor/orv_sensor_types.h"

namespace orv::icp10101 {

class Device;

// One reading.
struct Sample {
  float pressure;     // hPa
  float temperature;  // degrees Celsius
  uint64_t timestamp_ns;
};

// CRC-8 of the chip's words: polynomial 0x31, initial value 0xFF, no final XOR.
uint8_t Crc8(const uint8_t* data, size_t len);
// The measurement mode for a sampling period: the quietest whose conversion fits in it.
uint32_t ModeFor(uint64_t period_ns);
// The chip maker's conversion of raw values with calibration words `c`, in single precision.
Sample Convert(const int16_t c[4], uint32_t raw_p, uint16_t raw_t, uint64_t timestamp_ns);

// Requests of both sensors and the device's timers run on the driver's context.
class Sensor : public OrvChipSensor<Device> {
 public:
  static constexpr int64_t kMinDelayNs = 20'000'000;
  static constexpr int64_t kMaxDelayNs = 10'000'000'000;

  uint64_t GetDataVectorSize() const override { return 1; }
  // A level-0 offset below "min_bias" is replaced by "golden_bias" where the node gives both.
  OrvErr SetTransform(OrvSensorTransformLevel level, int dim, const float* matrix, const float* offset,
                      OrvSampleAccuracy accuracy) override;
  // Its value of a reading into the framework.
  void ReportSample(const icp10101::Sample& sample);
  // Reads "golden_bias" and "min_bias" of the sensor's node (none: no golden bias).
  void ReadGoldenBias(const OrvRegistryNode* node);
  void ReportPeriod(int64_t period_ns) { SetHwPeriod(period_ns); }

 protected:
  explicit Sensor(bool temperature);
  // The device's start and stop of the pressure or the temperature sensor.
  OrvErr PowerUp(Device& device) override;
  OrvErr PowerDown(Device& device) override;
  // The device reports its readings itself.
  void Sample(Device&, uint64_t) override {}

 private:
  const bool temperature_;
  bool golden_bias_enabled_ = false;
  float golden_bias_ = 0;
  float min_bias_ = 0;
};

class BaroSensor : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypePressure;
  BaroSensor();
};

class TempSensor : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypePressureTemperature;
  TempSensor();
};

// Probed on the default worker; the rest on the driver's context (see OrvChipDevice).
// GetActivityRate from any thread.
class Device : public OrvChipDevice {
 public:
  static constexpr uint16_t kCmdReadId = 0xEFC8;
  // The product code in the identity word's low bits.
  static constexpr uint16_t kIdProductMask = 0x003F;
  static constexpr uint16_t kIdProduct = 0x08;
  static constexpr uint16_t kCmdSoftReset = 0x805D;
  static constexpr uint16_t kCmdOtpRead = 0xC7F7;
  static constexpr uint16_t kCmdMeasure[4] = {0x401A, 0x48A3, 0x5059, 0x58E0};
  // The time the driver lets pass after a command before it reads.
  struct WaitRow {
    uint16_t command;
    uint64_t wait_ns;
  };
  static constexpr WaitRow kWaits[5] = {
      {0x805D, 170000}, {0x401A, 1800000}, {0x48A3, 6300000}, {0x5059, 23800000}, {0x58E0, 94500000}};

  // A sensor's start and stop: its request, and the run of the chip that serves both.
  OrvErr OnBaroStartSampling(int64_t period_ns, int64_t latency_ns) { return Request(false, period_ns, latency_ns); }
  OrvErr OnBaroStopSampling() { return Request(false, 0, 0); }
  OrvErr OnTempStartSampling(int64_t period_ns, int64_t latency_ns) { return Request(true, period_ns, latency_ns); }
  OrvErr OnTempStopSampling() { return Request(true, 0, 0); }
  uint32_t GetActivityRate() const override;
  uint64_t current_period_ns() const { return current_period_ns_.load(std::memory_order_relaxed); }
  const int16_t* calibration() const { return calib_; }

 protected:
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;
  // The device's own timers stop before its sensors' last stops.
  void StopOnContext() override;

 private:
  // Period 0 stops the sensor.
  OrvErr Request(bool temperature, int64_t period_ns, int64_t latency_ns) {
    requests_.Update(temperature, period_ns, latency_ns);
    return UpdateOperatingMode();
  }
  OrvErr UpdateOperatingMode();
  OrvErr SendCommand(uint16_t command);
  OrvErr ReadResponse(size_t words, uint16_t* out, bool* valid, bool log_crc);
  OrvErr Communicate(uint16_t command, uint16_t* out, size_t words, bool* valid);
  OrvErr ReadCalibrationParameters();
  OrvErr EnterOtpReadMode();
  OrvErr SoftReset();
  OrvErr StartSamplingTimer(uint64_t period_ns);
  void StopSamplingTimer();
  void OnSamplingTimer();
  void OnReportingTimer();
  static void SamplingTimerCallback(void* device);
  static void ReportingTimerCallback(void* device);

  int16_t calib_[4] = {};
  OrvDeviceSensor<Sensor> baro_;
  OrvDeviceSensor<Sensor> temp_;
  OrvPressurePairRequests requests_{"ICP10101"};
  refcount::reffed_ptr<OrvTimer> sampling_timer_;
  refcount::reffed_ptr<OrvTimer> reporting_timer_;
  // 0 while not sampling.
  std::atomic<uint64_t> current_period_ns_{0};
  uint32_t mode_ = 0;
  // When the running conversion ends.
  uint64_t ready_ns_ = 0;
};

inline constexpr OrvChipDriverInfo kIcp10101Driver{
    .registry_path = "/dev/icp10101",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to allocate device from LowPower heap.",
    .device_deinit_line = "Deinitializing device.",
    .context_name = "ICP10101",
    .bus = {.kind = OrvChipBusKind::kI2c,
            .handle_alloc_failure = "Failed to allocate bus handle.",
            .config_failure = "Failed to intialize bus parameters from registry.",
            .settings_failure = "Failed to initialize parameters from registry."},
    .log_prefix = "ICP10101: ",
};

class DeviceController : public OrvChipDeviceController<Device, kIcp10101Driver> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kIcp10101Driver> {};

}  // namespace orv::icp10101
