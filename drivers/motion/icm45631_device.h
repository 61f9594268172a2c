// The ICM-45631 inertial unit driver on I2C or I3C: one Icm45631Device per child of
// "/dev/icm45631" whose chip answers WHO_AM_I 0xE8, publishing six sensors (accelerometer,
// gyroscope, temperature, motion detect, stationary detect and free fall) from the children
// "accel", "gyro", "temp", "motion_detect", "stationary_detect" and "freefall_detect", and 21
// event rows of "icm45631_stat" and the dump "icm45631_<priority>_dump".
//
// The device turns its sensors' requests into one chip configuration (rates, power modes, FIFO,
// watermark, wake-on-motion and free fall), and every sample of every path passes one gate
// (ProcessSample) that converts it and counts what is wrong with it. Where the platform delivers
// interrupt line 1 ("intr_id"), samples come from the chip FIFO, drained at each watermark
// interrupt with timestamps rebuilt from the interrupt time and the chip's own 16-bit time stamps,
// and events from the chip's wake-on-motion comparator and its motion engine (free fall, self-
// calibration completion). Where it does not, each sensor samples its output registers on its own
// timer, the FIFO stays off, an event sensor reports only what the chip's status shows, and the
// software stationary detector (which watches FIFO drains) reports nothing.
//
// The chip's motion engine runs the self test (the sensors' self-test request) and the self
// calibration ("self_calib" written on the "accel" or "gyro" node); factory calibration comes from
// "/fac_cal" followed by the device node's path. Every chip register the device programs has a
// copy: a write happens only when the value changes.
//
// Everything but the probe runs on the driver's own context (its sensors' requests and timers, the
// interrupt task, the device's timers and its registry listeners), one item at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/orv_string.h"
#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_device_stats.h"
#include "drivers/common/orv_imu_util.h"
#include "drivers/motion/icm45631_regs.h"
#include "sensor/orv_sensor_types.h"

namespace orv::icm45631 {

// The slot of each of the device's sensors.
enum ImuSensorType : uint8_t {
  kAccel = 0,
  kGyro = 1,
  kTemp = 2,
  kMotionDetect = 3,
  kStationaryDetect = 4,
  kFreeFall = 5,
};
inline constexpr size_t kSlotCount = 6;

// One sample on its way to a sensor: raw readings until the gate converts them.
struct Icm45631Sample {
  uint64_t timestamp_ns;
  float x;
  float y;
  float z;
};

class Icm45631Device;

// The base of the six sensors. On the driver's context.
class Icm45631Sensor : public OrvChipSensor<Icm45631Device> {
 public:
  // Each leaf's units per raw step: the 20-bit FIFO readings and the 16-bit output registers are
  // converted alike (16384 units per g).
  static constexpr float kAccelScale = 0.0005985504f;
  static constexpr float kGyroScale = 0.00013323124f;
  static constexpr float kTempScale = 0.0078125f;
  static constexpr float kTempOffset = 25.0f;

  ImuSensorType slot() const { return slot_; }
  uint8_t discard_count() const { return discard_count_; }
  void set_discard_count(uint8_t count) { discard_count_ = count; }

  // The physical value of a raw reading (the whole signed value).
  virtual float ConvertRawData(int32_t raw) const = 0;
  // The first output register the polled read takes.
  virtual uint8_t GetDataAddress() const = 0;
  // A sample through the gate: dropped while the discard count lasts, else to the framework.
  virtual OrvErr OnSample(const Icm45631Sample& sample);
  virtual const char* GetRegistryNodeName() const = 0;

  uint64_t GetDataVectorSize() const override { return slot_ <= kGyro ? 3 : 1; }
  // The hardware period that serves a request of `floor_ns`.
  int64_t GetMinDelayNs(long floor_ns) const override;
  OrvErr RunSelfTest(bool* passed) override;
  void UpdateActivityRates() override;
  // A new period or latency reconfigures the running chip in place (the gyroscope keeps its
  // warm-up behind it).
  PeriodChange period_change() const override { return PeriodChange::kLive; }
  // Drains the chip FIFO, whether or not the sensor batches.
  OrvErr FlushHwFifo() override;
  // The hardware period as the device configures it.
  void SetHwPeriodNs(int64_t ns) { SetHwPeriod(ns); }

  // What a leaf's constructor publishes of it.
  struct Identity {
    const char* class_name;
    const char* name;
    OrvSensorType type;
    float max_range;
    float resolution;
    int64_t min_delay_ns;
    int64_t max_delay_ns;
    bool src_supported;
  };

 protected:
  Icm45631Sensor(ImuSensorType slot, const Identity& identity);

  // The accelerometer's and the gyroscope's axis map ("orientation_transform").
  OrvErr Configure(OrvRegistryNode* node) override;

  // The device's configuration for this slot at the framework's period and latency.
  OrvErr PowerUp(Icm45631Device& device) override;
  OrvErr PowerDown(Icm45631Device& device) override;
  OrvErr Reconfigure(Icm45631Device& device) override;
  // The polled read at the timer's time.
  void Sample(Icm45631Device& device, uint64_t time_ns) override;

 private:
  const ImuSensorType slot_;
  uint8_t discard_count_ = 0;
};

class Icm45631Accel : public Icm45631Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAccelerometer;
  Icm45631Accel();
  float ConvertRawData(int32_t raw) const override { return static_cast<float>(raw) * kAccelScale; }
  uint8_t GetDataAddress() const override { return 0x00; }
  const char* GetRegistryNodeName() const override { return "accel"; }
};

class Icm45631Gyro : public Icm45631Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeGyroscope;
  Icm45631Gyro();
  float ConvertRawData(int32_t raw) const override { return static_cast<float>(raw) * kGyroScale; }
  uint8_t GetDataAddress() const override { return 0x06; }
  const char* GetRegistryNodeName() const override { return "gyro"; }
};

class Icm45631Temp : public Icm45631Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeImuTemperature;
  Icm45631Temp();
  float ConvertRawData(int32_t raw) const override { return static_cast<float>(raw) * kTempScale + kTempOffset; }
  uint8_t GetDataAddress() const override { return 0x0C; }
  const char* GetRegistryNodeName() const override { return "temp"; }
};

// Motion detect, stationary detect and free fall: samples of 1.0 at each event.
class Icm45631EventSensor : public Icm45631Sensor {
 public:
  float ConvertRawData(int32_t raw) const override { return 1.0f; }
  uint8_t GetDataAddress() const override { return 0x1A; }

 protected:
  using Icm45631Sensor::Icm45631Sensor;
};

class Icm45631MD : public Icm45631EventSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeMotionDetect;
  Icm45631MD();
  const char* GetRegistryNodeName() const override { return "motion_detect"; }
};

class Icm45631SD : public Icm45631EventSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeStationaryDetect;
  Icm45631SD();
  const char* GetRegistryNodeName() const override { return "stationary_detect"; }
};

class Icm45631FF : public Icm45631EventSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeFreeFall;
  Icm45631FF();
  const char* GetRegistryNodeName() const override { return "freefall_detect"; }
};

// The probe (ReadConfig, Identify) on the device manager's worker; everything else on the
// driver's context, GetActivityRate from any thread and the dump where the statistics are read
// (it runs on the context).
class Icm45631Device : public OrvChipDevice {
 public:
  // ---- FIFO ----
  static constexpr size_t kPacketSize = 20;
  static constexpr size_t kFifoPackets = 104;
  static constexpr uint16_t kMaxFifoCount = 105;
  static constexpr int32_t kInvalidReading = -524288;
  static constexpr uint16_t kInitialWatermark = 1;
  static constexpr uint16_t kMaxWatermark = 96;
  static constexpr uint64_t kMinLatencyNs = 2'000'000;
  static constexpr uint64_t kGyroWarmupNs = 45'000'000;

  // Drains: 0 a watermark or full interrupt, 1 an interrupt whose count or time does not match,
  // 2 a client's flush, 3 a reconfiguration, 4 stored by RecoverFifo.
  enum FifoFlushMode : uint8_t { kFlushWatermark, kFlushMismatch, kFlushClient, kFlushReconfig, kFlushRecovered };

  // ---- Statistics ----
  enum Icm45631EventId : uint32_t {
    kConfigSamplingErr,
    kSampleSendErr,
    kMonotonicTimeErr,
    kFutureTimeErr,
    kIrregularIntervalErr,
    kSkippedPeriodErr,
    kLatencyViolationErr,
    kAccelSample,
    kGyroSample,
    kTempSample,
    kAccelSampleDropped,
    kGyroSampleDropped,
    kBatchedSampleErr,
    kMaxConfigTime,
    kMaxFutureTime,
    kMaxInterruptProcessTime,
    kGyroDiscardWarmupSample,
    kFifoCountReadErr,
    kFifoEmptyErr,
    kFifoFlushErr,
    kFifoFull,
    kEventCount,
  };

  // ---- Rates ----
  // Row n is output-data-rate index n: its configuration code and period, and its rate in Hz.
  static const OrvImuOdrRow kOdrMap[14];
  static const uint16_t kOdrHz[14];
  static uint8_t GetOdrMapIndex(uint64_t period_ns);
  static uint64_t GetHwPeriodNs(uint64_t period_ns);
  // A request's index: event slots 1, the others clamped to 640 ms and 312.5 us (temperature
  // 10 ms) first.
  static uint8_t GetSupportedOdrIndex(ImuSensorType slot, uint64_t period_ns);

  // One slot's sampling.
  struct SamplingRecord {
    bool enabled = false;
    uint8_t odr_index = 0;
    uint16_t downsample_mask = 0;
    uint16_t skipped = 0;
    uint64_t period_ns = 0;
    uint64_t latency_ns = 0;
    uint64_t last_sample_ns = 0;
    uint64_t upper_interval_ns = 0;
    uint64_t lower_interval_ns = 0;
    uint64_t skip_interval_ns = 0;
  };

  Icm45631Device();
  ~Icm45631Device() override;

  uint32_t GetActivityRate() const override;
  void InterruptTask(uint64_t time_ns) override;

  // ---- Core ----
  OrvErr IregReadOp(uint8_t high, uint8_t low, uint8_t* value);
  OrvErr IregWriteOp(uint8_t high, uint8_t low, uint8_t value);
  OrvErr IregReadMulti(uint8_t high, uint8_t low, uint8_t* buffer, size_t count);
  OrvErr IregWriteMulti(uint8_t high, uint8_t low, const uint8_t* data, size_t count);
  OrvErr ResetDevice();
  void RecordEvent(Icm45631EventId id) { events_.RecordEvent(id); }
  void SetMaxEventValue(Icm45631EventId id, uint32_t value) { events_.SetMaxEventValue(id, value); }
  uint32_t EventCount(Icm45631EventId id) const { return events_.count(id); }
  bool IsActive() const;
  // The dump's text; into any buffer (the dump manager's holds 1024 bytes).
  void DumpCallback(char* buffer, size_t size);
  static void DumpCallback(void* context, char* buffer, size_t size);

  // ---- FIFO ----
  OrvErr InitFifo();
  OrvErr EnableFifo();
  OrvErr DisableFifo();
  void DeinitFifo();
  OrvErr RecoverFifo();
  OrvErr FifoConfig0(uint8_t mode, uint8_t depth);
  OrvErr FifoConfig1(uint16_t watermark);
  OrvErr FifoConfig2(uint8_t flush, uint8_t bit3);
  OrvErr FifoConfig3(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  OrvErr FifoConfig4(uint8_t timestamps);
  OrvErr ResetFifoShadowRegisters();
  void SetWatermark();
  OrvErr UpdateWatermark(uint16_t watermark);
  OrvErr UpdateFifoPacketCount();
  OrvErr ReadFifoSamples();
  OrvErr FlushFifo(uint64_t time_ns, FifoFlushMode mode);

  // ---- Engine, self test and calibration ----
  OrvErr SetupEdmpApex();
  OrvErr RunSelfTest(ImuSensorType slot);
  OrvErr WriteUserGainParameters(ImuSensorType slot);
  OrvErr WriteUserGainRegisters();
  OrvErr CalcAccelSelfCalibParams();
  OrvErr CalcGyroSelfCalibParams();

  // ---- Sampling ----
  OrvErr ConfigSampling(ImuSensorType slot, uint64_t period_ns, uint64_t latency_ns);
  OrvErr UpdateConfiguration();
  OrvErr SetAccelConfig(uint8_t full_scale, uint8_t odr_code);
  OrvErr SetGyroConfig(uint8_t full_scale, uint8_t odr_code);
  OrvErr SetPowerMode(uint8_t accel_mode, uint8_t gyro_mode);
  // The gate every sample and event passes on its way to `sensor`.
  OrvErr ProcessSample(Icm45631Sensor* sensor, Icm45631Sample* sample);
  // The sample gate's findings in this chip's statistics rows.
  void CountGateEvent(ImuSensorType slot, OrvImuGateEvent event, uint64_t value);
  uint64_t GetMinLatencyNs() const;

  // ---- Events ----
  bool DetectStationary(const Icm45631Sample& sample);
  OrvErr OnMotionDetect(uint64_t time_ns);
  OrvErr CheckApexEvent(uint64_t time_ns);

  // ---- Interrupt line and polled read ----
  OrvErr EnableSystemInterrupt();
  OrvErr EnableSensorInterrupt();
  OrvErr DisableSensorInterrupt();
  OrvErr ConfigInterruptBus();
  OrvErr EnableWomInterrupt();
  OrvErr DisableWomInterrupt();
  OrvErr EnableApexInterrupt();
  OrvErr DisableApexInterrupt();
  OrvErr ReadSample(ImuSensorType slot, Icm45631Sample* sample);
  OrvErr ReadOutputData(Icm45631Sensor* sensor, Icm45631Sample* sample);
  // Whether the platform delivers line 1: the FIFO and the engine's events need it.
  bool HasSystemInterrupt() const { return intr_attached_; }

  // ---- State, for the sensors and the tests (on the context) ----
  Icm45631Sensor* sensor(ImuSensorType slot) const { return sensors_[slot].get(); }
  const SamplingRecord& record(ImuSensorType slot) const { return records_[slot]; }
  uint32_t priority() const { return priority_; }
  bool fifo_enabled() const { return fifo_enabled_; }
  uint16_t watermark() const { return watermark_; }
  // The watermark the chip holds.
  uint16_t programmed_watermark() const;
  uint16_t expected_interrupt_rate() const { return expected_interrupt_rate_; }
  uint8_t chip_rate_index() const { return chip_rate_index_; }
  uint16_t i3c_max_read_length() const { return i3c_mrl_; }
  float accel_time_scale() const { return accel_time_scale_; }
  float gyro_time_scale() const { return gyro_time_scale_; }
  uint64_t fifo_time_base_ns() const { return fifo_time_base_ns_; }
  const uint16_t* accel_gains() const { return accel_gains_; }
  const uint16_t* gyro_gains() const { return gyro_gains_; }
  bool self_calibration_running() const { return self_cal_running_; }
  uint8_t gyro_self_cal_method() const { return gyro_self_cal_method_; }
  uint32_t trigger_type() const { return trigger_type_; }
  uint8_t spi_slew_rate() const { return spi_slew_rate_; }
  uint8_t i3c_slew_rate() const { return i3c_slew_rate_; }
  uint16_t wom_threshold() const { return wom_threshold_; }
  uint8_t wom_duration() const { return wom_duration_; }
  uint16_t low_g_detect_time() const { return low_g_detect_time_; }
  uint64_t stationary_timeout_ns() const { return stationary_timeout_ns_; }
  uint64_t last_motion_ns() const { return last_motion_ns_; }
  bool sensor_interrupt_enabled() const { return sensor_intr_enabled_; }

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;
  void Unpublish() override;
  void StopOnContext() override;

 private:
  class Connection;
  class HighPowerMemory;
  // The register copies, in the chip's terms.
  struct RegisterCopies {
    uint8_t pwr_mgmt0;
    uint8_t accel_config0;
    uint8_t gyro_config0;
    uint8_t fifo_config[6];  // FIFO_CONFIG0, 1_0, 1_1, 2, 3, 4
    uint8_t timestamp_ctrl;  // indirect 0xA258
    uint8_t edmp_ctrl[2];    // 0x29, 0x2A
    uint8_t edmp_mask[2];    // 0x39, 0x3A
    uint8_t wom_config;
    uint8_t int1_config[3];
    uint8_t edmp_routing;       // indirect 0xA271
    uint8_t edmp_test_routing;  // indirect 0xA273
  };

  // ---- Bus ----
  OrvErr Read(uint8_t reg, void* buffer, size_t len) { return bus().Read(reg, buffer, len); }
  OrvErr Write(uint8_t reg, uint8_t value) { return bus().Write(reg, value); }
  OrvErr Write(uint8_t reg, const void* data, size_t len) { return bus().Write(reg, data, len); }
  OrvErr IregRead(uint16_t addr, uint8_t* value) { return IregReadOp(addr >> 8, addr & 0xFF, value); }
  OrvErr IregWrite(uint16_t addr, uint8_t value) { return IregWriteOp(addr >> 8, addr & 0xFF, value); }
  OrvErr IregReadBlock(uint16_t addr, uint8_t* buffer, size_t count) {
    return IregReadMulti(addr >> 8, addr & 0xFF, buffer, count);
  }
  OrvErr IregWriteBlock(uint16_t addr, const uint8_t* data, size_t count) {
    return IregWriteMulti(addr >> 8, addr & 0xFF, data, count);
  }
  // Writes `value` to `reg` with the bus opened for it (`not_active` logged when it cannot be) and
  // keeps it in `*copy` (null: none); `failure` (the device's name, then the error) is logged
  // when the write fails.
  OrvErr WriteKept(const char* not_active, uint8_t reg, uint8_t value, uint8_t* copy, const char* failure);
  // Writes `value` to an indirect register and keeps it in `*copy`.
  OrvErr IregWriteCopy(uint16_t addr, uint8_t value, uint8_t* copy);

  // ---- Core ----
  OrvErr InitRegistry(const OrvDriverProps& props);
  OrvErr InitGpio(const OrvDriverProps& props);
  static void PublishOnContext(void* device);
  OrvErr PublishChip();
  OrvErr InitializeSensors();
  OrvErr WriteReset();
  OrvErr WaitResetComplete();
  OrvErr ResetShadowRegisters();
  OrvErr ConfigSlewRate(const OrvRegField& field, uint32_t rate, const char* not_active, const char* read_failure,
                        const char* write_failure);
  OrvErr ConfigureSensorFilters();
  OrvErr EnableSensorTimestamp();
  void PowerOffSensors();

  // ---- FIFO ----
  // Packet `i` of the buffer: its time stamp.
  uint16_t PacketStamp(size_t i) const;
  void DeliverPacket(size_t i, uint64_t time_ns, bool* stationary);
  uint64_t ChipIntervalNs(uint16_t stamp);
  void UpdateBatchFlush(bool start, uint64_t time_ns);
  uint64_t TablePeriodNs() const { return kOdrMap[chip_rate_index_].period_ns; }
  // The watermark in the chip, its time and the expected interrupt rate.
  OrvErr ProgramWatermark(uint16_t watermark);
  void UpdateExpectedInterruptRate();

  // ---- Engine ----
  OrvErr InitEdmp();
  OrvErr ConfigEdmpSram();
  OrvErr ClearSram();
  OrvErr DisableSram();
  OrvErr InitEdmpApex();
  OrvErr EnableOnDemandEdmp(bool on);
  OrvErr WaitEdmpIdle();
  OrvErr SetupAllEdmpApexInterrupt(bool enable);
  OrvErr SetupEdmpTest(ImuSensorType slot);
  OrvErr ConfigureSelfTest(ImuSensorType slot);
  OrvErr ConfigureSelfCalib(ImuSensorType slot);
  OrvErr WriteStcConfig(uint8_t params1, uint8_t params2);
  OrvErr ConfigureSsom();
  OrvErr ExecuteEdmpTestOp(uint8_t test, bool start);
  bool GetSelfTestResult(bool accel, bool gyro);
  OrvErr RunSelfCalib();
  OrvErr WriteSelfCalResults(ImuSensorType slot, bool passed);
  void RestoreSensorState();
  // The self calibration's end, from the engine's interrupt: false when the chip's reset failed.
  bool CompleteSelfCalibration();

  // ---- Factory calibration and listeners ----
  OrvErr GetFacCalRegPath();
  OrvErr UpdateFacCalRegNode();
  OrvErr SetAvgOdr(const OrvRegistryNode* node, const char* sensor);
  void InitRegistryFacCal(ImuSensorType slot);
  OrvErr StartListeners();
  static void OnFacCalNodeRegistryEvent(void* device, OrvRegistryEvent* event);
  static void OnRegistryEvent(void* device, OrvRegistryEvent* event);
  void OnRegistryEventSelfCalibration(OrvRegistryEvent* event);
  void OnRegistryEventFakeMotionDetect(OrvRegistryEvent* event);

  // ---- Sampling ----
  void SetSensorSamplingInfo(ImuSensorType slot, uint8_t index, uint64_t latency_ns);
  void SetAccelSensorInfo();
  void SetSensorHwInfo(ImuSensorType slot);
  void SetIntervals(SamplingRecord* record, uint64_t period_ns);
  void SetDownsampleCount(ImuSensorType slot);
  void UpdateDiscardCount(uint8_t accel_mode, uint8_t gyro_mode);
  void PublishActivityRate();

  // ---- Events ----
  void InitEdmpRegParams(const OrvDriverProps& props);
  OrvErr ConfigMotionDetect();
  OrvErr SetMotionThreshold(uint8_t threshold);
  OrvErr ResetWomInitSample();
  OrvErr ConfigWomRegister(uint8_t a, uint8_t b, uint8_t duration);
  OrvErr DisableWomDetection();
  OrvErr WriteWomConfig(uint8_t value);
  OrvErr SetupFreeFallDetect(bool enable);
  // A timer of the device's on the context; `failure` logged when it does not start.
  OrvErr ArmTimer(uint64_t delay_ns, OrvTimer::Type type, void (*fn)(void*), refcount::reffed_ptr<OrvTimer>* timer,
                  const char* failure);
  static void CancelTimer(OrvTimer* timer);
  OrvErr StartApexInterruptDebounceTimer();
  void StopApexInterruptDebounceTimer();
  static void ApexInterruptDebounceTimerCallback(void* device);
  void OnStationaryDetect(uint64_t time_ns);
  OrvErr StartFakeMotionDetectTimer(uint32_t seconds, bool periodic);
  void StopFakeMotionDetectTimer();
  static void FakeMotionDetectTimerCallback(void* device);
  static void FakeMotionDetectWork(OrvRefWorkData<Icm45631Device>* data);
  OrvErr ProcessSensorEvent(ImuSensorType slot, uint64_t time_ns);

  // ---- Interrupt line ----
  OrvErr ReadInterruptStatus(uint8_t* status, size_t count);
  // Under an open connection: writes INT1_CONFIG0 and INT1_CONFIG1 together and keeps their
  // copies; a failure logs `failure` (the driver's prefix, then the error).
  OrvErr WriteInt1Config(uint8_t config0, uint8_t config1, const char* failure);
  OrvErr SetInt1Config1Bits(const OrvRegField& bits, bool on, const char* failure);

  // ---- Fields ----
  OrvDeviceSensor<Icm45631Sensor> sensors_[kSlotCount];
  SamplingRecord records_[kSlotCount];
  RegisterCopies regs_{};
  OrvDeviceEventCounters<kEventCount> events_;
  OrvDeviceTextDump dump_;
  // The device's hold of the bus, from the end of the probe to its teardown.
  bool bus_held_ = false;
  bool torn_down_ = false;
  bool chip_released_ = false;
  OrvErr publish_result_ = kOrvErrNone;

  // Registry values.
  uint32_t priority_ = 0;
  uint32_t trigger_type_ = 0;
  uint8_t spi_slew_rate_ = 0;
  uint8_t i3c_slew_rate_ = 0;
  uint8_t accel_lpf_bw_ = 0;
  uint8_t gyro_lpf_bw_ = 0;
  uint16_t wom_threshold_ = 0;
  uint8_t wom_duration_ = 0;
  uint16_t stationary_threshold_ = 0;
  uint64_t stationary_timeout_ns_ = 0;
  uint64_t stationary_batching_latency_ns_ = 0;
  uint16_t low_g_peak_threshold_ = 0;
  uint16_t low_g_detect_time_ = 0;
  uint64_t low_g_debounce_ns_ = 0;

  // Listeners and timers.
  OrvNodeListener node_listener_;
  OrvNodeListener fac_cal_listener_;
  refcount::reffed_ptr<OrvRegistryNode> fac_cal_node_;
  OrvString fac_cal_path_;
  refcount::reffed_ptr<OrvTimer> fake_motion_timer_;
  refcount::reffed_ptr<OrvTimer> low_g_debounce_timer_;

  // Sampling.
  uint8_t accel_request_index_ = 0;
  uint64_t accel_request_latency_ns_ = 0;
  uint8_t chip_rate_index_ = 0;
  uint16_t chip_rate_hz_ = 0;
  bool gyro_data_seen_ = false;
  uint64_t gyro_turn_on_ns_ = 0;
  uint64_t config_time_ns_ = 0;
  uint64_t accel_config_time_ns_ = 0;
  uint64_t gyro_config_time_ns_ = 0;
  // GetActivityRate's answer, for readers on other threads.
  std::atomic<uint32_t> activity_rate_hz_{0};

  // Interrupt line.
  bool intr_attached_ = false;
  // The attachment, for the log lines.
  const void* intr_handle_ = nullptr;
  bool sensor_intr_enabled_ = false;
  uint64_t last_interrupt_ns_ = 0;

  // FIFO.
  bool fifo_enabled_ = false;
  uint8_t previous_flush_mode_ = kFlushReconfig;
  uint16_t fifo_packet_count_ = 0;
  uint16_t last_packet_stamp_ = 0;
  uint16_t expected_interrupt_rate_ = 0;
  uint16_t watermark_ = kInitialWatermark;
  uint16_t i3c_mrl_ = 0;
  float accel_time_scale_ = 1.0f;
  float gyro_time_scale_ = 1.0f;
  float current_time_scale_ = 1.0f;
  uint64_t watermark_time_ns_ = 0;
  uint64_t fifo_time_base_ns_ = 0;
  uint64_t sample_period_estimate_ns_ = 0;
  uint8_t* fifo_buffer_ = nullptr;

  // Engine and calibration.
  uint8_t self_cal_slot_ = 0;
  uint8_t gyro_self_cal_method_ = 0;
  bool self_cal_running_ = false;
  const uint8_t test_param1_ = 5;
  const uint8_t test_param2_ = 7;
  uint16_t accel_gains_[3] = {};
  uint16_t gyro_gains_[3] = {};
  bool accel_gains_valid_ = false;
  bool gyro_gains_valid_ = false;
  float accel_avg_rate_ = 25.0f;
  float gyro_avg_rate_ = 25.0f;
  bool accel_avg_rate_valid_ = false;
  bool gyro_avg_rate_valid_ = false;

  // Events.
  bool wom_configured_ = false;
  bool free_fall_configured_ = false;
  uint64_t last_motion_ns_ = 0;
  Icm45631Sample stationary_reference_{};
};

inline constexpr char kStatName[] = "icm45631_stat";

inline constexpr OrvChipDriverInfo kIcm45631Driver{
    .registry_path = "/dev/icm45631",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to allocate Icm456431Dev obj from LowPower heap.",
    .device_deinit_line = "Deinitializing device.",
    .context_name = "ICM45631",
    .bus = {.kind = OrvChipBusKind::kI2c,
            .open_tries = 3,
            .open_retry_ns = 50'000,
            .open_tries_failure = "Failed to open I3C connection in %d tries."},
    .stat_table_name = kStatName,
    .stat_table_desc = &kOrvDeviceEventStatDesc,
    .log_prefix = "Icm45631Device: ",
    .mgr_log_prefix = "Icm45631DeviceMgr: ",
    .controller_log_prefix = "Icm45631DeviceController: ",
};

// A FIFO packet's readings of the accelerometer or the gyroscope (x, y, z), stamped `time_ns`;
// a function of the packet's kPacketSize bytes alone.
void DecodeFifoPacket(const uint8_t* packet, bool gyro, uint64_t time_ns, Icm45631Sample* out);

class Icm45631DeviceController : public OrvChipDeviceController<Icm45631Device, kIcm45631Driver> {};

// The host registers Icm45631DeviceMgr::Init and Icm45631DeviceMgr::Deinit.
class Icm45631DeviceMgr : public OrvChipDeviceMgr<Icm45631DeviceController, kIcm45631Driver> {};

}  // namespace orv::icm45631
