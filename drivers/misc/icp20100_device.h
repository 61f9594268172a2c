// The ICP-20100 barometer driver on I2C: one Device per child of "/dev/icp20100" whose chip answers
// ID 0x63 in a known silicon version, publishing a pressure sensor (hPa) and a temperature sensor
// (degrees Celsius), each with its registry child ("baro", "temp"). A chip of the first silicon
// version gets its trims copied from OTP at the probe. The chip measures continuously in one of
// four modes into a FIFO of pressure-and-temperature samples: the driver picks the mode and a FIFO
// batch from both sensors' requests, starts every run with 14 samples discarded in the fastest
// mode, switches modes through a stop, a settle wait and a restart, and drains the FIFO on a timer
// or, with "intr_id" where a platform delivers that line, on its watermark interrupt. The drained
// samples are spread back over the time they came in and handed on as one batch; the slower of two
// sensors at different periods gets only every so many.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/misc/orv_pressure_pair.h"
#include "sensor/orv_sensor_types.h"

namespace orv::icp20100 {

class Device;

// A measurement mode of the chip: its code, its sample period and the wait after it stopped.
struct OpMode {
  int8_t mode;
  uint64_t period_ns;
  uint64_t settle_ns;
};
// From the slowest to the fastest.
inline constexpr OpMode OP_MODES[4] = {
    {3, 500'000'000, 30'000'000},
    {0, 40'000'000, 30'000'000},
    {2, 25'000'000, 10'000'000},
    {1, 8'460'000, 10'000'000},
};

// One FIFO sample.
struct Sample {
  float pressure;     // hPa
  float temperature;  // degrees Celsius
  uint64_t timestamp_ns;
};

inline constexpr uint64_t kMinPeriodNs = 8'460'000;
inline constexpr uint64_t kMaxPeriodNs = 1'000'000'000;
inline constexpr uint8_t kMaxBatch = 15;
inline constexpr size_t kSampleBytes = 6;

// The row of OP_MODES for a sampling period: the slowest mode not slower than it.
size_t RowFor(uint64_t period_ns);
// The FIFO samples per read for a latency at a mode's period: 1 to 15.
uint8_t BatchFor(uint64_t latency_ns, uint64_t mode_period_ns);
// The chip maker's conversion of one FIFO sample (signed 20-bit little-endian pressure, then
// temperature).
Sample DecodeSample(const uint8_t* bytes, uint64_t timestamp_ns);

// What the times of a FIFO read depend on.
struct FifoTiming {
  uint32_t count;    // samples read
  uint32_t batch;    // samples a read is meant to take
  bool interrupt;    // read at an interrupt (else at the sampling timer)
  bool full;         // the interrupt status says the FIFO overflowed (bit 0)
  bool capped;       // the device has an interrupt line: an interval is at most the period x 1.02
  uint64_t time_ns;  // the interrupt's time, or the timer's
  uint64_t now_ns;
  uint64_t last_ns;    // the last sample's time, 0 for none since the measurement started
  uint64_t start_ns;   // the measurement's start
  uint64_t period_ns;  // the mode's period
};
// The times of the `count` samples of a read, oldest first, each after the last sample's: spread
// back from the read's end over the time since the last sample (or the measurement's start). An
// end that does not come after the last sample (an interrupt's time may precede it) spaces them
// after it by the period.
void SpreadSampleTimes(const FifoTiming& timing, uint64_t* times);
// The times of the `count` samples a flush drains at `now_ns`.
void FlushSampleTimes(uint32_t count, uint64_t now_ns, uint64_t last_ns, uint64_t period_ns, uint64_t* times);

// Requests of both sensors, the device's timers and its interrupt task run on the driver's
// context.
class Sensor : public OrvChipSensor<Device> {
 public:
  static constexpr int64_t kMaxDelayNs = 1'000'000'000;

  uint64_t GetDataVectorSize() const override { return 1; }
  // A new period or latency while running goes to the device without a stop first.
  PeriodChange period_change() const override { return PeriodChange::kLive; }
  // A negative period is refused; the rest as ApplyConfigOnDevice.
  OrvErr ApplyConfig() override;
  // The device's FIFO drained now.
  OrvErr FlushHwFifo() override;
  // Its value of a sample into the framework.
  void ReportSample(const icp20100::Sample& sample);
  void ReportPeriod(int64_t period_ns) { SetHwPeriod(period_ns); }
  void SetMinDelay(int64_t ns) { min_delay_ns_ = ns; }

 protected:
  explicit Sensor(bool temperature);
  OrvErr PowerUp(Device& device) override;
  OrvErr PowerDown(Device& device) override;
  // The running device to the new period and latency: powered up again.
  OrvErr Reconfigure(Device& device) override { return PowerUp(device); }
  // The device reports its samples itself.
  void Sample(Device&, uint64_t) override {}

 private:
  const bool temperature_;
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
  static constexpr uint8_t kRegAddr0 = 0x00;
  static constexpr uint8_t kRegTrimOffset = 0x05;
  static constexpr uint8_t kRegTrimHfosc = 0x06;
  static constexpr uint8_t kRegTrimGain = 0x07;
  static constexpr uint8_t kRegId = 0x0C;
  static constexpr uint8_t kRegOtpCfg1 = 0xAC;
  static constexpr uint8_t kRegOtpAddr = 0xB5;
  static constexpr uint8_t kRegOtpCmd = 0xB6;
  static constexpr uint8_t kRegOtpData = 0xB8;
  static constexpr uint8_t kRegOtpStatus = 0xB9;
  static constexpr uint8_t kRegOtpReset = 0xBC;
  static constexpr uint8_t kRegLock = 0xBE;
  static constexpr uint8_t kRegBootDone = 0xBF;
  static constexpr uint8_t kRegMeasCtrl = 0xC0;
  static constexpr uint8_t kRegIntStatus = 0xC1;
  static constexpr uint8_t kRegIntMask = 0xC2;
  static constexpr uint8_t kRegFifoConfig = 0xC3;
  static constexpr uint8_t kRegFifoFill = 0xC4;
  static constexpr uint8_t kRegDeviceStatus = 0xCD;
  static constexpr uint8_t kRegVersion = 0xD3;
  static constexpr uint8_t kRegFifoData = 0xFA;
  // The fields written and read; a field of the whole register is written without reading it.
  static constexpr OrvRegField kTrimOffset{kRegTrimOffset, 0x3F};
  static constexpr OrvRegField kTrimHfosc{kRegTrimHfosc, 0x7F};
  static constexpr OrvRegField kTrimGain{kRegTrimGain, 0x70};
  static constexpr OrvRegField kOtpEnable{kRegOtpCfg1, 0x01};
  static constexpr OrvRegField kOtpWriteSwitch{kRegOtpCfg1, 0x02};
  static constexpr OrvRegField kOtpAddress{kRegOtpAddr, 0xFF};
  static constexpr OrvRegField kOtpCmdAddress{kRegOtpCmd, 0x0F};
  static constexpr OrvRegField kOtpCmdOp{kRegOtpCmd, 0x70};
  static constexpr OrvRegField kOtpBusy{kRegOtpStatus, 0x01};
  static constexpr OrvRegField kOtpReset{kRegOtpReset, 0x80};
  static constexpr OrvRegField kBootDone{kRegBootDone, 0x01};
  static constexpr OrvRegField kMeasCtrl{kRegMeasCtrl, 0xFF};
  static constexpr OrvRegField kMeasMode{kRegMeasCtrl, 0xE0};
  static constexpr OrvRegField kMeasContinuous{kRegMeasCtrl, 0x08};
  static constexpr OrvRegField kMeasActivePower{kRegMeasCtrl, 0x04};
  static constexpr OrvRegField kIntStatus{kRegIntStatus, 0xFF};
  static constexpr OrvRegField kIntStatusFull{kRegIntStatus, 0x01};
  static constexpr OrvRegField kIntMaskBits{kRegIntMask, 0xFF};
  static constexpr OrvRegField kFifoConfig{kRegFifoConfig, 0xFF};
  static constexpr OrvRegField kFifoWatermark{kRegFifoConfig, 0xF0};
  static constexpr OrvRegField kFifoFlush{kRegFifoFill, 0x80};
  static constexpr OrvRegField kFifoLevel{kRegFifoFill, 0x1F};
  static constexpr OrvRegField kModeSync{kRegDeviceStatus, 0x01};
  static constexpr uint8_t kId = 0x63;
  static constexpr uint8_t kIntMask = 0xFA;
  static constexpr uint8_t kWarmupSamples = 14;
  static constexpr uint64_t kFifoCountPeriodNs = 9'090'000;
  // Consecutive failed restarts after which a reconfiguration gives up until the next request.
  static constexpr uint32_t kMaxStartRetries = 10;

  // A sensor's start and stop: its request, and the run of the chip that serves both.
  OrvErr OnBaroStartSampling(int64_t period_ns, int64_t latency_ns) { return Request(false, period_ns, latency_ns); }
  OrvErr OnBaroStopSampling() { return Request(false, 0, 0); }
  OrvErr OnTempStartSampling(int64_t period_ns, int64_t latency_ns) { return Request(true, period_ns, latency_ns); }
  OrvErr OnTempStopSampling() { return Request(true, 0, 0); }
  // The sensors' flush: the FIFO's samples now, when batching.
  OrvErr FlushAndReport();
  // The FIFO's watermark or overflow at `time_ns`: the status read and cleared, the FIFO drained.
  void InterruptTask(uint64_t time_ns) override;
  uint32_t GetActivityRate() const override;

  uint64_t current_period_ns() const { return current_period_ns_.load(std::memory_order_relaxed); }
  uint8_t batch_count() const { return batch_count_.load(std::memory_order_relaxed); }
  uint64_t min_period_ns() const { return min_period_ns_; }
  // Samples still to discard before the first run in the target mode.
  uint8_t warmup() const { return warmup_; }
  // Whether the watermark interrupt is attached for the run in force.
  bool on_line() const { return on_line_; }

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;
  // The device's own timers stop before its sensors' last stops.
  void StopOnContext() override;

 private:
  // ---- Bus ----
  OrvErr PerformI2cRead(uint8_t reg, uint8_t* data, size_t len);
  OrvErr PerformI2cWrite(uint8_t reg, const uint8_t* data, size_t len);
  // Writes the field's value (a part of the register: read, set and written back) and, with
  // `verify`, reads it back and checks the field.
  OrvErr WriteField(const OrvRegField& field, uint32_t value, bool verify);
  // A verified field write of a sequence; WriteFields writes them in order and stops at the first
  // that fails (WriteField logs it).
  struct FieldStep {
    OrvRegField field;
    uint32_t value;
  };
  OrvErr WriteFields(std::span<const FieldStep> steps);
  OrvErr WaitForModeSyncStatus();
  OrvErr FlushFifo();
  // ---- Chip set-up ----
  OrvErr IsPresentOnBus(uint8_t* version);
  OrvErr SetupRegWithOtpData();
  OrvErr SetPowerModeAndMainRegLock(bool on);
  // Writes `lock` to the main-register lock, logging a failure.
  OrvErr WriteMainRegLock(uint8_t lock);
  OrvErr SetOtpAndWriteSwitch(bool on);
  OrvErr ToggleOtpReset(bool on);
  OrvErr ConfigureRedundantRead();
  OrvErr OtpRead(uint8_t address, uint8_t command, uint8_t* out);
  OrvErr UpdateMainRegister(uint8_t offset, uint8_t gain, uint8_t hfosc);
  OrvErr SetUpInterrupt();
  // ---- Sampling ----
  // Period 0 stops the sensor.
  OrvErr Request(bool temperature, int64_t period_ns, int64_t latency_ns) {
    requests_.Update(temperature, period_ns, latency_ns);
    return UpdateOperatingMode();
  }
  OrvErr UpdateOperatingMode();
  OrvErr StartSampling(const OpMode& mode, uint8_t batch);
  OrvErr StopSampling();
  OrvErr ConfigureMeasurement(bool enable, uint8_t mode);
  void ReconfigureMeasurement();
  OrvErr AccuracyCorrectionSampling();
  void OnReconfiguringTimer();
  void ReadAndReportSample(uint64_t time_ns, uint8_t status);
  void ProcessAndReportSample(const uint8_t* sample, uint64_t time_ns);
  void ReportSamples(const uint8_t* bytes, const uint64_t* times, uint32_t count);
  void FifoCountMaintainer();
  OrvErr ReadAndClearInterrupt(uint8_t* status);
  OrvErr EnableInterrupt(uint8_t watermark);
  void DisableInterrupt();
  void CancelTimers();
  // After each FIFO read: the chip's count refreshed by a read of 0x00, the count timer re-armed.
  void TouchAfterRead();
  static void SamplingTimerCallback(void* device);
  static void ReconfiguringTimerCallback(void* device);
  static void FifoCountMaintainingTimerCallback(void* device);

  OrvDeviceSensor<Sensor> baro_;
  OrvDeviceSensor<Sensor> temp_;
  OrvPressurePairRequests requests_{"ICP20100"};
  uint64_t min_period_ns_ = kMinPeriodNs;
  uint8_t version_ = 0;
  refcount::reffed_ptr<OrvTimer> sampling_timer_;
  refcount::reffed_ptr<OrvTimer> reconfig_timer_;
  refcount::reffed_ptr<OrvTimer> fifo_count_timer_;
  // 0 while not sampling.
  std::atomic<uint64_t> current_period_ns_{0};
  uint64_t slower_period_ns_ = 0;
  std::atomic<uint8_t> batch_count_{1};
  uint64_t last_sample_ns_ = 0;
  uint64_t last_slower_report_ns_ = 0;
  uint64_t meas_start_ns_ = 0;
  bool measuring_ = false;
  OpMode target_mode_ = OP_MODES[3];
  uint8_t target_batch_ = 1;
  uint8_t warmup_ = 0;
  bool reconfig_pending_ = false;
  uint32_t start_retries_ = 0;
  uint64_t settle_ns_ = 30'000'000;
  bool on_line_ = false;
};

inline constexpr OrvChipDriverInfo kIcp20100Driver{
    .registry_path = "/dev/icp20100",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to allocate device from LowPower heap.",
    .device_deinit_line = "Deinitializing device.",
    .context_name = "ICP20100",
    .bus = {.kind = OrvChipBusKind::kI2c,
            .handle_alloc_failure = "Failed to allocate bus handle.",
            .config_failure = "Failed to initialize bus parameters from registry.",
            .settings_failure = "Failed to initialize parameters from registry."},
    .intr = {.used = true, .id_failure = "Failed to setup interrupt."},
    .log_prefix = "ICP20100: ",
};

class DeviceController : public OrvChipDeviceController<Device, kIcp20100Driver> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kIcp20100Driver> {};

}  // namespace orv::icp20100
