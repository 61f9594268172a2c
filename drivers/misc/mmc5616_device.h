// The MEMSIC three-axis magnetometers MMC5616 and MMC56X3X: one device (OrvMmcDevice) with one
// sensor (OrvMmcMag) each, on I2C or I3C, told apart by their chip's traits (identity, names,
// statistics and the check of bad data bytes). The MMC5616 is one Mmc5616Device per child of
// "/dev/mmc5616", the MMC56X3X one Mmc56x3xDevice per child of "/dev/mmc56x3x" (its own unit).
//
// The chip normally measures continuously with automatic set/reset at 10, 20, 50 or 100 Hz, the
// rate the period asks for. A field above 1000 uT on X or Y takes it to single measurements: a
// SET pulse 5 ms later, then one measurement triggered per tick, read at the next tick, with the
// chip's automatic self test every 500 ms (100 ms after a saturated result) to find a saturated
// element, which a SET pulse mends. X and Y both below 800 uT take it back. The sensor's sample
// timer drives every read; no interrupt is used. A SET/RESET self test runs on request.
//
// The sensor subtracts the charging current's field (OrvMagSensor), reloads its factory
// calibration by lid state on every lid event, and starts the chip no sooner than 20 ms after it
// was last disabled (a start sooner is deferred on a timer).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_device_stats.h"
#include "sensor/orv_mag_sensor.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

// What tells the MMC magnetometers apart. Constant.
struct OrvMmcChip {
  // "MMC5616": every device message starts with it and the priority ("MMC56161: ").
  const char* name;
  // "mmc5616", in the rate's debug line.
  const char* lower_name;
  // REG_WHOAMI.
  uint8_t product_id;
  // The sensor's name.
  const char* sensor_name;
  // The text dump ("...%d_dump" with the priority).
  const char* dump_format;
  // The device's event table ("...%d_stat" with the priority); null: none, and no check of data
  // bytes that read 0xFF.
  const char* stat_format;
  // A failed REG_STATUS1 read of the saturation check, after the device's prefix (its one %d, the
  // error).
  const char* status1_failure;
};

// One reading handed to the sensor.
struct MagSample {
  bool valid;
  uint64_t timestamp_ns;
  OrvSampleAccuracy accuracy;
  float x, y, z;  // uT
};

class OrvMmcDevice;

// The sensor, on the driver's context: requests, lid and charging events and the deferred start
// on its request worker, the sample timer on its sampling worker, both of the context.
class OrvMmcMag : public OrvChipSensor<OrvMmcDevice, OrvMagSensor> {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeMagneticField;
  static constexpr float kResolution = 0.0976f;
  static constexpr float kMaxRange = 32768.0f * kResolution;
  static constexpr int64_t kMinDelayNs = 10'000'000;
  static constexpr int64_t kMaxDelayNs = 100'000'000;
  // A start comes no sooner than this after the chip was disabled.
  static constexpr uint64_t kStartGapNs = 20'000'000;
  static constexpr double kInterpRatio = 1.005;
  static constexpr char kPropertyNameFacCalTransformLidDet[] = "fac_cal_transform_lid_det";
  static constexpr char kPropertyNameFacCalTransformLidRel[] = "fac_cal_transform_lid_rel";

  // The period the chip runs at for a requested one: 100, 50, 20 or 10 ms.
  static int64_t ChipPeriodNs(int64_t period_ns);

  uint64_t GetDataVectorSize() const override { return 3; }
  // A new period powers the running chip up again: no stop precedes a start.
  PeriodChange period_change() const override { return PeriodChange::kPowerUpAgain; }
  // Starts (or reprograms) the chip when its period is set, else stops it, the start deferred as
  // StartMag says.
  OrvErr ApplyConfig() override;
  // The sensor's start: at once, unless the chip was disabled within kStartGapNs, when it is
  // deferred until then (a start while one is deferred changes nothing). Its stop: a deferred
  // start is dropped, leaving the chip off, or the chip stops. Request worker.
  OrvErr StartMag();
  OrvErr StopMag();
  OrvErr RunSelfTest(bool* passed) override;
  // Leaves the sensor manager and drops its lid and charging listeners.
  void Deinit() override;

  // A reading of the device: reported when valid.
  void OnNewSample(const MagSample& sample);
  // The chip's period (0: stopped), as the device sets it.
  void SetChipPeriod(int64_t ns) { SetHwPeriod(ns); }
  // Whether a start waits for its deferral.
  bool start_pending() const { return static_cast<bool>(pending_start_); }
  // A deferred start is dropped (the device goes).
  void DropPendingStart();

  // Lid events: the lid index of the compensation and the factory calibration's property follow
  // the subtype (1: "..._lid_det", else "..._lid_rel").
  static void LidEventHandler(void* sensor, OrvEvent* event);
  void UpdateFactoryCalibrationByLidState(OrvLidEvent::SubType subtype);

 protected:
  explicit OrvMmcMag(const OrvMmcChip& chip);
  ~OrvMmcMag() override;

  OrvErr Configure(OrvRegistryNode* node) override;
  OrvErr PowerUp(OrvMmcDevice& device) override;
  OrvErr PowerDown(OrvMmcDevice& device) override;
  void Sample(OrvMmcDevice& device, uint64_t time_ns) override;

 private:
  // The eight charging-current factor sets and the orientation of `node`.
  OrvErr UpdateParametersFromRegistry(const OrvRegistryNode* node);
  static void DeferredMagConfigCallback(void* sensor);
  void DeferredMagConfig();
  void RemoveLidListener();

  const OrvMmcChip& chip_;
  OrvEventListener* lid_listener_ = nullptr;
  refcount::reffed_ptr<OrvTimer> deferred_timer_;
  // Holds the sensor while its start is deferred.
  refcount::reffed_ptr<OrvMmcMag> pending_start_;
};

// The device. Probed on the device manager's worker; the operations on the driver's context;
// GetActivityRate under the device manager's mutex and the dump from the statistics reader, which
// read atomics.
class OrvMmcDevice : public OrvChipDevice {
 public:
  // Registers.
  static constexpr uint8_t kRegData = 0x00;  // X, Y, Z: 16 bits big-endian each
  static constexpr uint8_t kRegStatus1 = 0x18;
  static constexpr uint8_t kRegStatus0 = 0x19;
  static constexpr uint8_t kRegOdr = 0x1A;  // the output data rate in Hz: 10, 20, 50 or 100
  static constexpr uint8_t kRegCtrl0 = 0x1B;
  static constexpr uint8_t kRegCtrl1 = 0x1C;
  static constexpr uint8_t kRegCtrl2 = 0x1D;
  static constexpr uint8_t kRegXThd = 0x1E;  // X, Y, Z thresholds of the automatic self test
  static constexpr uint8_t kRegStXVal = 0x27;
  static constexpr uint8_t kRegStYVal = 0x28;
  static constexpr uint8_t kRegStZVal = 0x29;
  static constexpr uint8_t kRegWhoAmI = 0x39;
  // REG_CTRL0 commands.
  static constexpr uint8_t kCmdTmm = 0x01;
  static constexpr uint8_t kCmdSet = 0x08;
  static constexpr uint8_t kCmdReset = 0x10;
  static constexpr uint8_t kCmdAutoStEn = 0x40;
  static constexpr uint8_t kCmmFreqEnAutoSrEn = 0xA0;
  // REG_CTRL1 and REG_CTRL2.
  static constexpr uint8_t kBw = 0x02;
  static constexpr uint8_t kCmdStEnp = 0x20;
  static constexpr uint8_t kSoftReset = 0x80;
  static constexpr uint8_t kCmmEn = 0x10;
  static constexpr OrvRegField kStatus1Saturated{kRegStatus1, 0x20};

  static constexpr float kUtPerCount = 0.09765625f;
  static constexpr uint16_t kZeroField = 32768;
  // Continuous below it on X and Y, single measurements above 1000 uT.
  static constexpr float kStrongFieldUt = 1000.0f;
  static constexpr float kNormalFieldUt = 800.0f;
  static constexpr uint64_t kSetDelayNs = 5'000'000;
  static constexpr uint64_t kSatTestNs = 15'000'000;
  static constexpr uint64_t kSatIntervalNs = 500'000'000;
  static constexpr uint64_t kSatIntervalSaturatedNs = 100'000'000;
  static constexpr int kSelfTestAttempts = 5;
  static constexpr int kReadAttempts = 3;

  // Read mode; saturation state; op state (the dump's).
  enum ReadMode : uint32_t { kContinuous = 1, kSingle = 2 };
  enum SatState : uint32_t { kSatIdle = 0, kSatRunning = 1, kSatClear = 2, kSatSaturated = 3 };
  enum OpState : uint8_t { kOpNormal = 0, kOpToSingle = 1, kOpWaitSet = 2, kOpToContinuous = 3, kOpStrong = 4 };
  // The event counters: a 0xFF byte of the data registers, and a reading both of whose Z bytes
  // were (used as the last one instead).
  enum Event : size_t {
    kXHighByteErr,
    kXLowByteErr,
    kYHighByteErr,
    kYLowByteErr,
    kZHighByteErr,
    kZLowByteErr,
    kBadSampleCount,
    kEventCount
  };

  // The rate REG_ODR takes for a period (Hz) and the chip's period at it.
  struct Odr {
    uint8_t hz;
    int64_t period_ns;
  };
  static Odr OdrForPeriod(int64_t period_ns);
  // The automatic self test's threshold byte for a self-test reference value.
  static uint8_t SelfTestThreshold(uint8_t reference);
  // The SET/RESET self test's verdict from the two readings (raw words per axis): 0 pass, 2 fail.
  static OrvErr JudgeSelfTest(const uint16_t set[3], const uint16_t reset[3], const OrvMmcChip& chip,
                              uint32_t priority);

  // ---- For the sensor, on the context ----
  OrvErr OnMagStartSampling(int64_t period_ns, int64_t latency_ns);
  OrvErr OnMagStopSampling();
  void OnProcessSamples(uint64_t fire_time_ns);
  // The SET/RESET self test; 0 when it passed. Sampling goes on afterwards when it ran.
  OrvErr RunBuiltInSelfTest();

  uint32_t priority() const { return priority_; }
  const OrvMmcChip& chip() const { return chip_; }
  // When measurement was last disabled (0: never, or cleared by a deferred start).
  uint64_t disable_time_ns() const { return disable_ns_.load(std::memory_order_relaxed); }
  void ClearDisableTime() { disable_ns_.store(0, std::memory_order_relaxed); }
  uint32_t GetActivityRate() const override;
  uint32_t event_count(Event event) const { return counters_.count(event); }

  static void DumpCallback(void* device, char* buffer, size_t size);
  void DumpCallback(char* buffer, size_t size) const;

 protected:
  explicit OrvMmcDevice(const OrvMmcChip& chip);

  OrvErr ReadConfig(const OrvDriverProps& props) override;
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;
  void Unpublish() override;
  // The teardown's line, and no deferred start once the device goes.
  void StopOnContext() override;
  // The sensor, made as the driver's class.
  virtual OrvErr AddMag(OrvRegistryNode* node, const char* alloc_failure) = 0;

  OrvDeviceSensor<OrvMmcMag> mag_;

 private:
  OrvErr EnableMeasure();
  OrvErr DisableMeasure();
  // Fills `sample` from the chip, or leaves it invalid.
  void HandleMagSample(MagSample* sample);
  OrvErr UpdateOperatingMode(const float xyz[3], OrvSampleAccuracy* accuracy);
  OrvErr CheckSaturation();
  OrvErr StartSaturationChecking();
  OrvErr StopSaturationChecking();
  OrvErr ReadMagData(uint8_t six_bytes[6]);
  OrvErr DoSet();
  OrvErr DoReset();
  OrvErr DoTmm();
  OrvErr UpdateAutoSelftestThreshold();
  OrvErr ExecuteSelfTestRoutine();
  OrvErr RunSelfTest();
  // One measurement after a SET or RESET pulse, read once it is done; a failed read logs `failure`.
  OrvErr MeasureAfter(OrvErr (OrvMmcDevice::*pulse)(), uint8_t six_bytes[6], const char* failure);
  // A write that logs `failure` (its one %d, the error) after the device's prefix.
  OrvErr WriteReg(uint8_t reg, uint8_t value, const char* failure);
  void SetMode(uint32_t read_mode, bool set_pending, uint32_t sat_state);

  const OrvMmcChip& chip_;
  uint32_t priority_ = 0;
  // The name and the priority that begin the device's lines ("MMC56161: "), once the priority is
  // read.
  char log_prefix_[24] = {};
  refcount::reffed_ptr<OrvStatTable> stat_table_;
  OrvDeviceEventCounters<kEventCount> counters_;
  OrvDeviceTextDump dump_;

  // The chip's state, on the context; the dumped ones atomic.
  std::atomic<bool> active_{false};
  std::atomic<int64_t> period_ns_{0};
  int64_t latency_ns_ = 0;
  std::atomic<uint32_t> read_mode_{kContinuous};
  std::atomic<bool> set_pending_{false};
  uint64_t single_entry_ns_ = 0;
  std::atomic<uint32_t> sat_state_{kSatIdle};
  uint64_t sat_start_ns_ = 0;
  uint64_t sat_last_check_ns_ = 0;
  uint64_t sat_interval_ns_ = kSatIntervalNs;
  uint8_t last_raw_[6] = {};
  std::atomic<uint64_t> enable_ns_{0};
  std::atomic<uint64_t> disable_ns_{0};
  std::atomic<uint64_t> last_sample_ns_{0};
  std::atomic<uint8_t> odr_{0};
  std::atomic<uint8_t> op_state_{kOpNormal};
};

namespace mmc5616 {

inline constexpr OrvMmcChip kMmc5616Chip{
    .name = "MMC5616",
    .lower_name = "mmc5616",
    .product_id = 0x11,
    .sensor_name = "MMC5616 Magnetometer",
    .dump_format = "mmc5616-%d_dump",
    .stat_format = "mmc5616-%d_stat",
    .status1_failure = "Failed to read REG_STATUS1 register, err = %d.",
};

using MagSample = orv::MagSample;

class Mmc5616Mag : public OrvMmcMag {
 public:
  Mmc5616Mag() : OrvMmcMag(kMmc5616Chip) {}
};

class Mmc5616Device : public OrvMmcDevice {
 public:
  Mmc5616Device() : OrvMmcDevice(kMmc5616Chip) {}

 protected:
  OrvErr AddMag(OrvRegistryNode* node, const char* alloc_failure) override {
    return AddSensor<Mmc5616Mag>(&mag_, alloc_failure, node, priority());
  }
};

inline constexpr OrvChipDriverInfo kMmc5616Driver{
    .registry_path = "/dev/mmc5616",
    .mgr_init_line = "Initializing the MMC5616 device manager.",
    .mgr_deinit_line = "Deinitializing the MMC5616 device manager.",
    .device_alloc_failure = "Failed to create a MMC5616 device.",
    .device_deinit_line = nullptr,
    .context_name = "MMC5616",
    .bus = {.kind = OrvChipBusKind::kI2c, .init_failure = "Failed to initialize MMC5616 parameters from registry."},
};

class Mmc5616DeviceController : public OrvChipDeviceController<Mmc5616Device, kMmc5616Driver> {};

// The host registers Mmc5616DeviceMgr::Init and Mmc5616DeviceMgr::Deinit.
class Mmc5616DeviceMgr : public OrvChipDeviceMgr<Mmc5616DeviceController, kMmc5616Driver> {};

}  // namespace mmc5616
}  // namespace orv
