// The device core of an ST inertial unit (accelerometer, gyroscope, temperature and the chip's
// embedded motion-detect, stationary-detect and free-fall functions), one design for the LSM6DSR
// and the LSM6DSV: a chip is its StImuChipInfo (register map, rate table, registry and
// factory-calibration names, gate limit, self-test constants, statistics events) and the few
// operations a chip class writes (its defaults, the accelerometer, gyroscope and embedded-function
// registers, how a stopped gyroscope is parked).
//
// The device owns the chip: it resets it and writes its defaults once, keeps copies of the
// registers it programs (a register is written only when the wanted value differs from its copy,
// and the copy follows only a successful write), turns the periods its six sensors ask for into
// output data rates and power modes, attaches the chip's interrupt line while a sensor runs (or
// lets the sensors poll on their timers where no platform delivers it), batches through its FIFO
// manager while the line is attached, and passes every sample and event through one gate
// (ProcessSample) to its sensors. It counts statistics events in its driver's table and offers a
// text dump.
//
// Threads: the probe (ReadConfig, Identify, Publish) on the device manager's worker; everything
// else on the driver's context, one item at a time: the sensors' requests and timers, the
// interrupt task, the registry listeners' work and the device's timers. GetActivityRate and the
// dump from any thread, from values kept atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bus/orv_gpio_mgr.h"
#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "core/orv_string.h"
#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_device_stats.h"
#include "drivers/common/orv_driver_props.h"
#include "drivers/common/orv_imu_util.h"
#include "drivers/motion/st_imu_fifo.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

class StImuSensor;
struct StImuSensorInfo;

// The slot of an inertial unit's sensor.
enum ImuSensorType : uint8_t {
  kImuAccel = 0,
  kImuGyro = 1,
  kImuTemp = 2,
  kImuMotionDetect = 3,
  kImuStationaryDetect = 4,
  kImuFreeFall = 5,
};
inline constexpr size_t kImuSlots = 6;

// One inertial sample: raw signed 16-bit readings as floats until the gate scales them.
struct StImuSample {
  uint64_t timestamp_ns;
  float x;
  float y;
  float z;
};

// One row of a chip's output-data-rate table; the row number is the rate index, the ODR field of
// the rate registers and the FIFO batch-rate code.
struct StImuOdrRow {
  uint64_t period_ns;
  // Periods of the chip's internal oscillator per sample.
  uint16_t coefficient;
  uint16_t accel_discard;
  uint16_t gyro_discard;
  uint32_t hz;
};

// The self-test field's value for the positive-sign test.
inline constexpr uint32_t kStImuSelfTestPositive = 1;

// The accelerometer's or the gyroscope's self test.
struct StImuSelfTest {
  // CTRL1 (0x10) to CTRL10 (0x19) during the test, written in one transfer.
  uint8_t block[10];
  // The self-test field (its register written whole: the field kStImuSelfTestPositive, the rest 0;
  // 0 ends the test).
  OrvRegField mode;
  // The rate row whose period the samples are read at.
  uint8_t odr_index;
  // Applied to the averages before scaling.
  float divisor;
  // Accepted |self test - normal| per axis, bounds included.
  float min_diff;
  float max_diff;
};

// A chip's constants.
struct StImuChipInfo {
  // The class, for the verbose lines ("%s::%s"); the prefix of every other line of the device
  // ("Lsm6dsrDevice: "), and the sensors' class for theirs.
  const char* name;
  const char* log_prefix;
  const char* sensor_class;
  uint8_t who_am_i;
  const StImuOdrRow* odr_map;
  uint8_t odr_rows;
  // The slowest index a nonzero period gets.
  uint8_t first_odr_index;
  // Clamps of a nonzero period: accelerometer, gyroscope, temperature; the event slots run at the
  // longest.
  int64_t min_period_ns[3];
  int64_t max_period_ns;
  // Caps of the run indexes: accelerometer, gyroscope, temperature.
  uint8_t index_cap[3];
  // The accelerometer runs at least this fast for motion detect and for stationary detect.
  uint8_t md_accel_index;
  uint8_t sd_accel_index;
  // A temperature run index of this value runs one faster.
  uint8_t temp_index_raised;
  // Registry: "intr_id" and "trigger_type" required (else optional, logged and defaulted), the
  // interrupt pin "gpio_id" and the wake-up window "md_window_ms" read.
  bool intr_required;
  bool reads_gpio_pin;
  bool reads_md_window;
  // Factory calibration: the measured rate's property and its tolerance, and the lines (error
  // level) of accelerometer [0] and gyroscope [1]: unreadable (one %s, the prefix, and one %d), out
  // of tolerance (one %s, the prefix).
  const char* fac_cal_prop;
  float fac_cal_min;
  float fac_cal_max;
  const char* fac_cal_unreadable[2];
  const char* fac_cal_out_of_tolerance[2];
  // Interrupt flags: the block read (and where WAKE_UP_SRC and STATUS_REG sit in it), WAKE_UP_SRC's
  // own register when it is not in the block (0: in it), and the FIFO status's offset in it (-1: the
  // FIFO reads its status).
  uint8_t flags_reg;
  uint8_t flags_len;
  uint8_t wake_up_src_reg;
  uint8_t wake_up_src_offset;
  uint8_t status_offset;
  int8_t fifo_status_offset;
  uint8_t status_reg;
  // The gate drops a sample with a raw value above this (0: none) and counts it from
  // `invalid_sample_event` on (accelerometer, gyroscope, temperature).
  int32_t raw_limit;
  uint32_t invalid_sample_event;
  StImuSelfTest self_test[2];
  // The sensors, by slot.
  const StImuSensorInfo* sensors[kImuSlots];
  // Debug level, once a request is recorded: the prefix, slot, enabled, rate index and period.
  const char* sensor_info_line;
  const char* dump_format;
  // The batch brackets set the sensors' last-drain time as they open (else as they close).
  bool drain_time_at_batch_start;
};

// The device part shared by the ST inertial units. Its chip class writes the chip's operations
// below and holds the FIFO manager and the event counters.
class StImuDevice : public OrvChipDevice {
 public:
  // Statistics events; a chip may add its own after kSharedEventCount.
  enum EventId : uint32_t {
    kIntrHandlingSlow = 0,
    kConfigSamplingErr = 1,
    kSampleSendErr = 2,
    kMonotonicTimeErr = 3,
    kFutureTimeErr = 4,
    kIrregularIntervalErr = 5,
    kSkippedPeriodErr = 6,
    kGyroRingdownDelay = 7,
    kLatencyViolationErr = 8,
    kAccelSample = 9,
    kGyroSample = 10,
    kTempSample = 11,
    kMdEvent = 12,
    kSdEvent = 13,
    kAccelSampleDropped = 14,
    kGyroSampleDropped = 15,
    kTempSampleDropped = 16,
    kBatchedSampleErr = 17,
    kFifoWatermarkExceeded = 18,
    kMaxQueuedInterruptTime = 19,
    kMaxConfigTime = 20,
    kMaxInterruptProcessTime = 21,
    kMaxFutureTime = 22,
    kGyroDiscardWarmupSample = 23,
    kSharedEventCount = 24,
  };
  static const char* const kSharedEventNames[kSharedEventCount];

  // The sampling record of one slot.
  struct SensorInfo {
    bool enabled;
    uint8_t odr_index;
    int64_t period_ns;
    int64_t latency_ns;
    // The index the chip runs the slot at (accelerometer, gyroscope, temperature).
    uint8_t run_index;
    uint64_t last_sample_ns;
    uint64_t upper_interval_ns;
    uint64_t lower_interval_ns;
    uint64_t skip_interval_ns;
  };

  // One byte per flag.
  struct InterruptFlags {
    uint8_t accel;
    uint8_t gyro;
    uint8_t temp;
    uint8_t motion;
    uint8_t stationary;
    uint8_t free_fall;
    uint8_t fifo;
    bool any() const { return (accel | gyro | temp | motion | stationary | free_fall | fifo) != 0; }
  };

  static constexpr uint8_t kRegWhoAmI = 0x0F;
  static constexpr uint8_t kRegInt1Ctrl = 0x0D;
  static constexpr uint8_t kRegCtrl1 = 0x10;
  static constexpr uint8_t kRegCtrl2 = 0x11;
  static constexpr uint8_t kRegCtrl3 = 0x12;
  static constexpr uint8_t kRegWakeUpThs = 0x5B;
  static constexpr uint8_t kRegWakeUpDur = 0x5C;
  static constexpr uint8_t kRegFreeFall = 0x5D;
  static constexpr uint8_t kRegMd1Cfg = 0x5E;
  static constexpr uint64_t kGyroWarmupNs = 70'000'000;
  // Passes the interrupt task makes again while the chip's status says work is left.
  static constexpr uint32_t kMaxInterruptRequeues = 8;
  static constexpr uint64_t kResetPollNs = 50'000;
  static constexpr int kResetPolls = 10;
  // Pulls of the interrupt pin: while attached, at reset, and idle.
  static constexpr OrvGpio::Pull kPullAttached = 0;
  static constexpr OrvGpio::Pull kPullReset = 1;
  static constexpr OrvGpio::Pull kPullIdle = 2;
  static constexpr float kGravity = 9.80665f;

  const StImuChipInfo& chip() const { return chip_; }

  // A scope that holds the bus for one chip operation: the first user opens it.
  class BusUse {
   public:
    explicit BusUse(StImuDevice* device) : device_(device), ok_(device->bus().Acquire() == kOrvErrNone) {}
    ~BusUse() {
      if (ok_) {
        device_->bus().Release();
      }
    }
    BusUse(const BusUse&) = delete;
    BusUse& operator=(const BusUse&) = delete;
    bool ok() const { return ok_; }

   private:
    StImuDevice* device_;
    bool ok_;
  };


  // ---- The rate table ----
  uint8_t GetOdrMapIndex(int64_t period_ns) const;
  int64_t GetHwPeriodNs(int64_t period_ns) const;
  uint16_t GetDiscardCount(ImuSensorType slot, int index) const;
  const StImuOdrRow& OdrRow(uint8_t index) const { return chip_.odr_map[index < chip_.odr_rows ? index : 0]; }

  // ---- For the sensors (on the context) ----
  // Resets the chip and writes its defaults, once; a failure is retried at the next start.
  OrvErr ResetDevice();
  // A sensor's new request; period 0 turns the slot off.
  OrvErr ConfigSampling(ImuSensorType slot, int64_t period_ns, int64_t latency_ns);
  int64_t ClampSamplingPeriodNs(ImuSensorType slot, int64_t period_ns) const;
  uint64_t GetMinLatency() const;
  uint64_t GetMinPeriod() const;
  bool IsActive() const;
  // kOrvErrUnsupported for a slot without a self test.
  OrvErr RunSelfTest(ImuSensorType slot);
  // One polled sample of `slot` (raw values): kOrvErrNotAvailable (11) without new data,
  // kOrvErrInvalidArg for a slot without data.
  OrvErr ReadSample(ImuSensorType slot, StImuSample* sample);
  OrvErr ReadOutputData(StImuSensor* sensor, StImuSample* sample);
  // The gate of every sample and event; kOrvErrInvalidArg for a slot above 5.
  OrvErr ProcessSample(ImuSensorType slot, StImuSample* sample);
  OrvErr ProcessSample(StImuSensor* sensor, StImuSample* sample);
  // The sample gate's findings in this chip's statistics rows.
  void CountGateEvent(ImuSensorType slot, OrvImuGateEvent event, uint64_t value);
  OrvErr ProcessOneShotEvent(ImuSensorType slot, uint64_t time_ns);
  OrvErr FlushFifo();
  void UpdateBatchFlush(bool start, uint64_t time_ns);
  // A gyroscope restart waits (its timer applies the request).
  virtual bool GyroDeferred() const { return false; }
  bool HasSystemInterrupt() { return intr().attached(); }

  // ---- For the FIFO manager ----
  const SensorInfo& record(ImuSensorType slot) const { return records_[slot]; }
  int8_t internal_freq_fine() const { return internal_freq_fine_; }
  bool factory_rate_valid(ImuSensorType slot) const { return fac_valid_[slot == kImuGyro ? 1 : 0]; }
  float factory_rate(ImuSensorType slot) const { return fac_rate_[slot == kImuGyro ? 1 : 0]; }
  uint64_t config_time_ns(ImuSensorType slot) const { return slot == kImuGyro ? gyro_config_ns_ : accel_config_ns_; }
  uint8_t Copy(uint8_t reg) const { return copy_[reg]; }
  // Writes `value` when it differs from the copy (or always); the copy follows a success.
  OrvErr WriteReg(uint8_t reg, uint8_t value, bool always = false);
  // Writes `len` registers from `reg` in one transfer when any differs from its copy (or always).
  OrvErr WriteRegs(uint8_t reg, const uint8_t* values, size_t len, bool always = false);
  // Reads `len` registers from `reg` into their copies.
  OrvErr LoadCopies(uint8_t reg, size_t len);
  StImuFifo& fifo() { return *fifo_; }
  const StImuFifo& fifo() const { return *fifo_; }

  // ---- Statistics events (any thread) ----
  virtual void RecordEvent(uint32_t id) = 0;
  virtual void SetMaxEventValue(uint32_t id, uint32_t value) = 0;
  virtual void SetEventValue(uint32_t id, uint32_t value) = 0;
  virtual uint32_t EventValue(uint32_t id) const = 0;
  virtual uint32_t EventCount() const = 0;
  // Every event 0 but those that count for the device's life.
  void ResetSampleStats();

  // ---- The interrupt path (on the context) ----
  void InterruptTask(uint64_t time_ns) override;
  void EnqueueInterruptTask(uint64_t time_ns);
  InterruptFlags GetInterruptFlags();
  void CheckForDroppedInterrupts(uint64_t start_ns, uint64_t end_ns);
  // The latest interrupt edge, raised even while its task waits: of the line while it is
  // attached and has one, else of the line attached before.
  uint64_t LatestInterruptNs();

  // The dump (any thread).
  static void DumpCallback(void* device, char* buffer, size_t size);
  void DumpCallback(char* buffer, size_t size) const;
  uint32_t GetActivityRate() const override;

  // ---- Read by tests ----
  uint32_t priority() const { return priority_; }
  bool suppress_motion_detect() const { return suppress_md_; }
  bool suppress_stationary_detect() const { return suppress_sd_; }
  uint64_t md_valid_after_ns() const { return md_valid_after_ns_; }
  float md_threshold() const { return md_threshold_; }
  uint64_t sd_window_ns() const { return sd_window_ns_; }
  uint64_t ff_window_ns() const { return ff_window_ns_; }
  uint8_t ff_threshold_code() const { return ff_threshold_code_; }
  bool fake_motion_detect_armed() const { return static_cast<bool>(fake_md_timer_); }
  static uint8_t FfThresholdCode(float m_per_s_sq);
  // 0 when every axis of |self test - normal| lies in the slot's accepted range, else 2.
  OrvErr CheckSelfTestData(ImuSensorType slot, const StImuSample& normal, const StImuSample& self_test) const;

 protected:
  StImuDevice(const StImuChipInfo& chip, StImuFifo* fifo);
  ~StImuDevice() override;

  // ---- The chip's operations ----
  // The chip's defaults after a reset, and the copies loaded from it.
  virtual OrvErr SetDefaultRegisters() = 0;
  // What runs once the reset bit cleared: by default the defaults.
  virtual OrvErr InitAfterReset() { return SetDefaultRegisters(); }
  // The accelerometer, gyroscope and embedded-function registers for the run indexes.
  virtual OrvErr SetAccelConfig() = 0;
  virtual OrvErr SetGyroConfig() = 0;
  virtual OrvErr SetEmbeddedFunctionConfig() = 0;
  // The embedded-function interrupt registers after INT1_CTRL and MD1_CFG.
  virtual OrvErr ConfigureEmbeddedInterrupts(bool events_enabled) = 0;
  // A changed gyroscope request: true when the restart waits (nothing to update now). By default
  // it is recorded at once.
  virtual bool SetGyroRequest(int64_t period_ns, int64_t latency_ns);
  // The gyroscope's request as a deferred restart holds it, for the test whether a request changed.
  virtual bool PendingGyroRequest(int64_t* period_ns, int64_t* latency_ns) const { return false; }
  // Before a self test of `slot` configures the chip.
  virtual OrvErr PrepareSelfTest(ImuSensorType slot) { return kOrvErrNone; }
  // The chip's own timers and state, on the context as the device goes (before its sensors power
  // down).
  virtual void Withdraw() {}
  // Publishes the chip's sensor of `slot` into `out`, initialised with its child node.
  virtual OrvErr AddSlotSensor(ImuSensorType slot, OrvDeviceSensor<StImuSensor>* out, OrvRegistryNode* child) = 0;
  // Adds the chip's statistics rows.
  virtual OrvErr AddEventRows() = 0;
  virtual void RemoveEventRows() = 0;

  // ---- Shared steps for the chip's operations ----
  // Stores a request in a slot's record (the FIFO drained first for a rate slot).
  void SetSensorInfo(ImuSensorType slot, int64_t period_ns, int64_t latency_ns);
  // The record of a slot from a request, without draining.
  void RecordRequest(ImuSensorType slot, int64_t period_ns, int64_t latency_ns);
  OrvErr UpdateOperatingMode();
  OrvErr SetConfig();
  OrvErr ConfigureInterrupts();
  OrvErr EnableSystemInterrupt();
  void DisableSystemInterrupt();
  void SetIntrPullState(OrvGpio::Pull pull);
  StImuSensor* sensor(ImuSensorType slot) const;
  uint64_t AccelRunPeriodNs() const { return OdrRow(records_[kImuAccel].run_index).period_ns; }
  // The device worker (the context's).
  OrvWorker* worker() const { return context() != nullptr ? context()->worker() : nullptr; }

  // ---- OrvChipDevice ----
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;
  void Unpublish() override;
  // Ends the device's own work (interrupt task, listener calls, timers) before its sensors power
  // down.
  void StopOnContext() override;

  const StImuChipInfo& chip_;
  // The chip's prefix of the device's log lines.
  const char* const kOrvChipLogPrefix;
  StImuFifo* const fifo_;
  SensorInfo records_[kImuSlots] = {};
  uint8_t copy_[256] = {};
  int8_t internal_freq_fine_ = 0;
  uint32_t priority_ = 0;
  refcount::reffed_ptr<OrvGpio> intr_pin_;
  uint64_t accel_turn_on_ns_ = 0;
  uint64_t accel_config_ns_ = 0;
  uint64_t gyro_turn_on_ns_ = 0;
  uint64_t gyro_turn_off_ns_ = 0;
  uint64_t gyro_config_ns_ = 0;
  uint64_t last_task_ns_ = 0;
  // The latest edge of the line, kept when it is detached.
  uint64_t detached_edge_ns_ = 0;
  float md_threshold_ = 1.2264f;
  float fac_rate_[2] = {1.0f, 1.0f};
  bool fac_valid_[2] = {false, false};
  uint64_t md_window_ns_ = 20'000'000;
  uint64_t sd_window_ns_ = 5'000'000'000;
  uint8_t ff_threshold_code_ = 0;
  uint64_t ff_window_ns_ = 20'000'000;
  uint64_t accel_settle_ns_ = 0;
  uint64_t md_valid_after_ns_ = 0;
  bool reset_done_ = false;
  bool wake_up_flag_mode_ = false;
  bool suppress_md_ = false;
  bool suppress_sd_ = false;
  uint64_t suppressed_sd_ns_ = 0;
  // The device went (on the context): late work finds nothing to do.
  bool withdrawn_ = false;
  // The interrupt task's passes again since one found no work left, and whether the limit was
  // logged since.
  uint32_t requeues_ = 0;
  bool requeue_limit_logged_ = false;
  // Embedded-function flags read (and so cleared in the chip) and not yet handled by a task.
  InterruptFlags carried_events_ = {};

 private:
  // ---- Registry set-up and listeners ----
  OrvErr GetFacCalRegPath();
  OrvErr UpdateFacCalRegNode();
  OrvErr InitRegistryFacCal(ImuSensorType slot);
  static void OnFacCalNodeRegistryEvent(void* device, OrvRegistryEvent* event);
  static void OnRegistryEvent(void* device, OrvRegistryEvent* event);
  void OnFacCalNodeRegistryEvent(OrvRegistryEvent* event);
  void OnRegistryEvent(OrvRegistryEvent* event);
  OrvErr OnRegistryEventMotionDetect(OrvRegistryEvent* event);
  OrvErr OnRegistryEventStationaryDetect(OrvRegistryEvent* event);
  OrvErr StartFakeMotionDetectTimer(uint32_t seconds, bool periodic);
  static void FakeMotionDetectTimerCallback(void* device);
  static void FakeMotionDetectWork(OrvRefWorkData<StImuDevice>* data);
  void OnFakeMotionDetectTimer();
  static void InitOnContext(void* device);
  static void ReleaseOnContext(void* device);

  // ---- Self test ----
  OrvErr ConfigureSelfTest(ImuSensorType slot);
  OrvErr GetSampleAverage(ImuSensorType slot, size_t count, uint64_t initial_delay_ns, StImuSample* average);
  OrvErr SetSelfTestMode(ImuSensorType slot, bool enable);
  bool IsPresent();
  // Refreshes what the dump and the activity rate read from other threads.
  void PublishState();

  OrvDeviceSensor<StImuSensor> sensors_[kImuSlots];
  OrvNodeListener node_listener_;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> fac_cal_listener_;
  refcount::reffed_ptr<OrvRegistryNode> fac_cal_node_;
  OrvString fac_cal_path_;
  refcount::reffed_ptr<OrvTimer> fake_md_timer_;
  OrvDeviceTextDump dump_;
  // What the dump and GetActivityRate read, written on the context.
  struct Published {
    std::atomic<uint32_t> active{0};  // bit per enabled slot
    std::atomic<uint32_t> indexes{0};  // run indexes (bytes 0..2) and ODR indexes (bytes 3..5), 4 bits each
    std::atomic<uint64_t> accel_turn_on_ns{0};
    std::atomic<uint64_t> gyro_turn_on_ns{0};
    std::atomic<uint64_t> gyro_turn_off_ns{0};
    std::atomic<uint64_t> latest_intr_ns{0};
    std::atomic<uint64_t> last_task_ns{0};
    std::atomic<int32_t> freq_fine{0};
    std::atomic<uint32_t> activity_hz{0};
  };
  Published published_;
};

}  // namespace orv
