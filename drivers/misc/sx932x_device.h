// The SX932X capacitive proximity (SAR) driver: one sx932x::Device per child of "/dev/sx932x" whose
// chip answers 0x20 or 0x23 on its I2C bus, publishing phases 1 and 2 as SarSensorPh1 and
// SarSensorPh2 (type 57). Each reports five values: the proximity state (0 near, 1 far) and the
// phase's USE, AVG, DIFF and OFFSET data, and only when the state changes unless ADC debugging is
// on ("adc_debug" set to 1 on the device's node while it runs).
//
// The probe reads the registry (the thresholds of phases 0/1 and 2/3, "prox_threshold23" being
// required, the scan period and the configuration registers), resets the chip and publishes the
// sensors; the chip's set-up after its reset (AFE, thresholds, scan period, configuration, one scan
// of the environment with the chip left paused) runs on the driver's context once the reset has
// had its time, so the probe waits for nothing.
//
// Samples: a start enables its phase (the first one resumes the chip) and arms a one-shot timer
// that reports a first sample one scan period later unless the chip's interrupt ("intr_id", which
// is required) came first; each interrupt then reports every enabled phase. Where no platform
// delivers the line, each sensor's own timer reads the chip at the sensor's period in its place.
// Everything runs on the driver's context, one item at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "sensor/orv_sensor_types.h"

namespace orv::sx932x {

inline constexpr char kDeviceRegistryPath[] = "/dev/sx932x";

// The five reported values, in order.
struct Sx932xData {
  float state;  // 0 near, 1 far
  float use;
  float avg;
  float diff;
  float offset;
};

struct Sx932xSample {
  Sx932xData data;
  uint64_t timestamp_ns;
};

class Device;

// A phase's sensor; on the driver's context.
class SarSensor : public OrvChipSensor<Device> {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeSarProximity;

  uint64_t GetDataVectorSize() const override { return 5; }
  // The child of the device's node that holds the sensor's settings.
  virtual const char* GetRegistryNodeName() const = 0;
  uint32_t phase() const { return phase_; }

  // Reports `sample` when its state differs from the last one reported, or always with ADC
  // debugging.
  void ReportSample(bool adc_debug, const Sx932xSample& sample);

 protected:
  SarSensor(uint32_t phase, const char* name);

  OrvErr PowerUp(Device& device) override;
  OrvErr PowerDown(Device& device) override;
  // A tick of the sensor's timer, where no platform delivers the chip's line.
  void Sample(Device& device, uint64_t time_ns) override;

 private:
  const uint32_t phase_;
  // -1: none since the last stop, so the first sample after a start is reported.
  int32_t last_state_ = -1;
};

class SarSensorPh1 : public SarSensor {
 public:
  SarSensorPh1() : SarSensor(1, "SX932X SAR Sensor Phase 1") {}
  const char* GetRegistryNodeName() const override { return "ph1"; }
};

class SarSensorPh2 : public SarSensor {
 public:
  SarSensorPh2() : SarSensor(2, "SX932X SAR Sensor Phase 2") {}
  const char* GetRegistryNodeName() const override { return "ph2"; }
};

// The chip operations run on the driver's context (see OrvChipDevice); the registry values are
// read by the probe, before anything runs there.
class Device : public OrvChipDevice {
 public:
  // The phase index 0..3; phases 1 and 2 have sensors.
  enum SensorType : uint32_t { kPhase0 = 0, kPhase1 = 1, kPhase2 = 2, kPhase3 = 3 };

  static constexpr uint8_t kRegIrqSrc = 0x00;
  static constexpr uint8_t kRegStat0 = 0x01;
  static constexpr uint8_t kRegIrqMsk = 0x05;
  static constexpr uint8_t kRegScanPeriod = 0x10;
  static constexpr uint8_t kRegGnrlCtrl1 = 0x11;
  static constexpr uint8_t kRegAfePh1 = 0x29;
  static constexpr uint8_t kRegAfePh2 = 0x2A;
  static constexpr uint8_t kRegProxThresh01 = 0x36;
  static constexpr uint8_t kRegProxThresh23 = 0x37;
  static constexpr uint8_t kRegSensorSel = 0x60;
  static constexpr uint8_t kRegUse = 0x61;
  static constexpr uint8_t kRegAvg = 0x63;
  static constexpr uint8_t kRegDiff = 0x65;
  static constexpr uint8_t kRegOffset = 0x67;
  static constexpr uint8_t kRegReset = 0x9F;
  static constexpr uint8_t kRegWhoAmI = 0xFA;

  static constexpr uint8_t kIdSx9324 = 0x20;
  static constexpr uint8_t kIdSx9328 = 0x23;
  static constexpr uint8_t kResetCommand = 0xDE;
  static constexpr uint8_t kAfePh1 = 0x37;
  static constexpr uint8_t kAfePh2 = 0x1F;
  static constexpr uint8_t kIrqMsk = 0x60;
  static constexpr uint8_t kIrqMskAdcDebug = 0x68;
  static constexpr uint8_t kIrqReset = 0x80;
  static constexpr uint8_t kIrqClose = 0x40;
  static constexpr uint8_t kIrqFar = 0x20;
  // GNRLCTRL1's phase enables and its resume bit; the scan period code; the proximity thresholds.
  static constexpr OrvRegField kCtrl1Phases{kRegGnrlCtrl1, 0x0F};
  static constexpr OrvRegField kCtrl1Resume{kRegGnrlCtrl1, 0x20};
  static constexpr OrvRegField kScanPeriod{kRegScanPeriod, 0x1F};
  static constexpr OrvRegField kProxThresh01{kRegProxThresh01, 0xFF};
  static constexpr OrvRegField kProxThresh23{kRegProxThresh23, 0xFF};
  static constexpr uint64_t kResetWaitNs = 10'000'000;
  static constexpr uint16_t kDefaultScanPeriodMs = 100;
  static constexpr float kDefaultThreshold = 32.0f;

  // A configuration field set from the registry: the analog ranges, resolutions, gain and filters.
  struct ConfigRow {
    const char* prop;
    OrvRegField field;
  };
  static constexpr size_t kConfigRows = 8;
  static constexpr ConfigRow kConfigTable[kConfigRows] = {
      {"analog_range01", {0x23, 0x01}}, {"resolution01", {0x24, 0x07}}, {"analog_range23", {0x26, 0x01}},
      {"resolution23", {0x27, 0x07}},   {"analog_gain", {0x2D, 0x0F}},  {"avg_pos_filt", {0x34, 0x07}},
      {"raw_filt01", {0x30, 0x07}},     {"raw_filt23", {0x31, 0x07}},
  };
  static const uint16_t kScanPeriodMs[32];

  // The scan period of a "scan_period" value: the chip keeps its low 5 bits, and so does the table.
  static uint16_t ScanPeriodMs(uint8_t code) { return kScanPeriodMs[kScanPeriod.Get(code)]; }
  // The DIFF threshold of a proximity threshold register value.
  static float Threshold(uint8_t value) { return static_cast<float>(value) * static_cast<float>(value) * 0.5f; }
  // The proximity state of a phase (0 near, 1 far): the interrupt's close bit with the phase's
  // status says near, its far bit without it far; otherwise DIFF above the threshold is near.
  static float State(uint8_t irq_source, bool prox, float diff, float threshold);
  // OFFSET from its two bytes.
  static float Offset(uint8_t first, uint8_t second);

  // A sensor's start and stop of its phase.
  OrvErr OnStartSampling(SensorType phase);
  OrvErr OnStopSampling(SensorType phase);
  // The chip's interrupt: the pending source read (which clears it) and every enabled phase
  // reported.
  void InterruptTask(uint64_t time_ns) override;
  // A sensor's timer tick in place of the interrupt: the source read and its phase reported.
  void OnTick(SensorType phase, uint64_t time_ns);
  // The load of the SAR sensors is not counted.
  uint32_t GetActivityRate() const override { return 0; }

  int32_t priority() const { return priority_; }
  float threshold01() const { return threshold_ph01_; }
  float threshold23() const { return threshold_ph23_; }
  uint16_t scan_period_ms() const { return scan_period_ms_; }
  bool adc_debug() const { return adc_debug_; }
  uint8_t enabled_phases() const { return enabled_phases_; }

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  // A chip that does not answer, or answers another identity, fails the probe.
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;
  void Unpublish() override;
  void StopOnContext() override;

 private:
  // A value read from the registry: set, or why not.
  struct RegValue {
    uint8_t value = 0;
    OrvErr err = kOrvErrNotFound;
  };

  // Each access logs its failure as the chip's lines say.
  OrvErr ReadRegister(uint8_t reg, uint8_t* buf, size_t len);
  OrvErr WriteRegister(uint8_t reg, uint8_t value);
  OrvErr UpdateField(const OrvRegField& field, uint8_t value);
  // The pending interrupt source, which the read clears; 0 when it cannot be read.
  uint8_t ReadAndClearIrqSrc();
  // Reports each phase of `phases` with the interrupt source `irq_source`.
  void ProcessAndReportSample(uint8_t irq_source, uint64_t time_ns, uint8_t phases);
  void GetPhaseData(SensorType phase, Sx932xData* data);
  OrvErr EnableSysInterrupts(SensorType phase);
  OrvErr DisableSysInterrupts(SensorType phase);

  // The set-up after the reset, on the context (the reset's wait done): the AFE and thresholds,
  // the scan period and configuration, then one scan of the environment.
  static void SetUpAfterResetCallback(void* device);
  void SetUpAfterReset();
  OrvErr SetCsPinForPhases();
  void GetAndSetConfigs();
  // Ends the environment scan: the chip paused again unless a phase runs.
  static void EnvScanDoneCallback(void* device);
  static void FirstSarSampleCallback(void* device);
  static void OnRegistryEvent(void* device, OrvRegistryEvent* event);

  // Read by the probe.
  int32_t priority_ = 0;
  RegValue prox_threshold01_;
  RegValue prox_threshold23_;
  RegValue scan_period_;
  RegValue configs_[kConfigRows];

  // On the context from the probe's end on.
  uint16_t scan_period_ms_ = kDefaultScanPeriodMs;
  float threshold_ph01_ = kDefaultThreshold;
  float threshold_ph23_ = kDefaultThreshold;
  bool adc_debug_ = false;
  uint8_t enabled_phases_ = 0;
  bool first_sample_reported_ = false;
  // The set-up after the reset has not run yet (its timer is armed).
  bool set_up_pending_ = false;
  uint64_t reset_ns_ = 0;
  refcount::reffed_ptr<OrvTimer> set_up_timer_;
  refcount::reffed_ptr<OrvTimer> env_scan_timer_;
  refcount::reffed_ptr<OrvTimer> first_sample_timer_;
  OrvNodeListener listener_;
  OrvDeviceSensor<SarSensor> ph1_;
  OrvDeviceSensor<SarSensor> ph2_;
};

inline constexpr OrvChipDriverInfo kSx932xDriver{
    .registry_path = kDeviceRegistryPath,
    .mgr_init_line = "Initializing the SX932X device manager.",
    .mgr_deinit_line = "Deinitializing the SX932X device manager.",
    .device_alloc_failure = "Failed to create a SX932X device.",
    .device_deinit_line = "Deinitializing the SX932X device.",
    .context_name = "SX932X",
    .bus = {.kind = OrvChipBusKind::kI2c,
            .handle_alloc_failure = "Failed to allocate bus handle.",
            .sensor_open_failure = "Connection failed.",
            .init_failure = "Failed to initialize bus from registry.",
            .config_failure = "Failed to initialize bus parameters from registry."},
    .intr = {.used = true, .id_failure = "Failed to get SX932X interrupt ID.", .required = true},
    .log_prefix = "SX932X: ",
};

class DeviceController : public OrvChipDeviceController<Device, kSx932xDriver> {};

// The host registers DeviceMgr::Init and DeviceMgr::Deinit.
class DeviceMgr : public OrvChipDeviceMgr<DeviceController, kSx932xDriver> {};

}  // namespace orv::sx932x
