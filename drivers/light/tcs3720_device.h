// The TCS3720 ambient-light driver: one AlspDevice per child of "/dev/tcs3720" whose chip on its
// I2C bus answers the ID 0x0B8201, publishing one AmbientLightSensor (type 9). The chip sits
// behind the display: it measures in a FIFO synchronised with the display (trigger mode, a start
// delay after the display's synchronisation signal, an integration window chosen from the display
// brightness) and signals each measurement on its interrupt line ("intr_id"). Each interrupt
// drains the FIFO: lux from the four colour channels and per-gain ratios, a debounced automatic
// gain per channel, thresholds and persistence, the start delay's rotation. Where no platform
// delivers the line, the sensor's timer runs the interrupt's work at the sensor's period.
//
// Configuration comes from the device node, its "als" child, the panel's child of the device node
// (named by "/dev/display_info/<display_id>" "panel_name") and the factory-calibration mirror
// "/fac_cal/dev/tcs3720/<n>", in that order of precedence, and follows their live changes. The
// device keeps a row of "tcs3720_stats" ("light_stuck", counted by its 5 s watchdog) and the text
// dump "tcs3720_dump".
//
// Everything runs on the driver's own context, one item at a time: the sensor's requests and
// samples, the interrupt work, the display and registry listeners and the watchdog. The probe and
// the teardown run where the device manager runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/orv_stat.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/light/orv_alsp_utils.h"
#include "drivers/light/orv_ams_alsp_engine.h"
#include "drivers/light/orv_light_frame.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor_types.h"

namespace orv::tcs3720 {

class AlspDevice;

// One FIFO entry in the chip's order; each word holds a count with 2 fraction bits.
struct RawAlsData {
  uint16_t blue;
  uint16_t green;
  uint16_t red;
  uint16_t clear;
};

// A reading as the device hands it to its sensor.
using Sample = OrvAmsSample<16>;

// The slots of a sample.
enum Slot : size_t {
  kSlotLux,
  // The four channel counts: clear, red, green, blue.
  kSlotClear,
  kSlotRed,
  kSlotGreen,
  kSlotBlue,
  // The four gain codes as decimal digit pairs: clear, red, green, blue.
  kSlotGainCodes,
  kSlotAtimeNs,
  kSlotAsp1Ns,
  kSlotAsp2Ns,
  kSlotDelayNs,
  kSlotDisplayStatus,
  kSlotBrightness,
  kSlotLuma,
  // The slow average of the lux filter (the lux itself while it does not filter).
  kSlotSlowLux,
  // The lux before the overwrite and the filter.
  kSlotRawLux,
  kSlotLeakage,
  kSlotCount
};
static_assert(kSlotCount == Sample::kValues, "a sample fills every slot");

// The chip's units, as pure conversions.
struct Timing {
  static constexpr uint64_t kAtimeStepNs = 2'778'833;
  static constexpr uint64_t kMaxAtimeNs = 711'381'248;
  // The start delay, ASP1 and ASP2 count units of this many ns, up to kMaxUnitsNs.
  static constexpr float kUnitNs = 1356.852f;
  static constexpr uint64_t kMaxUnitsNs = 88'921'296;
  static constexpr uint64_t kDefaultAsp1Ns = 497'964;
  static constexpr uint64_t kDefaultAsp2Ns = 2'281'036;
  static constexpr uint64_t kDefaultAtimeNs = 2'779'000;
  static constexpr uint64_t kDisplayOffAtimeNs = 25'000'000;

  static uint64_t AtimeToNanos(uint8_t atime);
  static uint8_t NanosToAtime(uint64_t ns);
  static uint16_t NanosToUnits(uint64_t ns);
  static uint64_t UnitsToNanos(uint16_t units);
  // The largest word an entry holds unsaturated for an integration time `t_ns` (ASP1, or ATIME
  // without it).
  static uint32_t SaturationWord(uint64_t t_ns);

  // The integration window for a brightness row's integration time: ATIME rounded up to whole
  // steps (at least 2,779,000 ns), ASP1 the time itself, ASP2 the rest.
  struct Window {
    uint64_t asp1_ns;
    uint64_t asp2_ns;
    uint64_t atime_ns;
  };
  static Window WindowFor(uint64_t itime_ns);
};

// Reports a lux that moved by more than its step (0.5 lux with the display on, 5 lux off, or
// 7.5 % of the last one) in both the lux and the slow-window lux, and a fall to 0.
using OnChangeLuxSampleReporter = OrvLuxOnChangeSampleReporter;

class AlspSensor : public OrvAmsAlspSensor<AlspDevice> {
 public:
  // The reading's values and time, accuracy 0.
  void OnSample(const tcs3720::Sample& sample);

 protected:
  explicit AlspSensor(uint32_t type) : OrvAmsAlspSensor(type) {}
  // The chip runs at its own rate: a new period of its clients changes nothing on it.
  PeriodChange period_change() const override { return PeriodChange::kLive; }
  // The interrupt's work: on each edge of the line, or on the sample timer without one.
  void Sample(AlspDevice& device, uint64_t time_ns) override;
};

class AmbientLightSensor : public OrvAmsLightSensor<AlspSensor, tcs3720::Sample::kValues> {
 public:
  AmbientLightSensor();
};

// One row of "tcs3720_stats".
struct StatRecord {
  uint32_t light_stuck;
};

class AlspDevice : public OrvAmsSyncEngine {
 public:
  AlspDevice();

  enum SensorType : uint32_t { kAmbientLight = 0 };
  enum StartDelayMode : uint32_t { kDelayNone = 0, kDelayRotating = 1, kDelayResetPending = 2 };

  // ---- Registers and their fields (single bytes unless said; wider values little-endian) ----
  static constexpr uint8_t kRegEnable = 0x80;  // bit 0 PON, bit 1 the light engine, bit 6 trigger mode
  static constexpr uint8_t kRegThresholds = 0x84;  // low and high threshold, 16 bits each
  static constexpr uint8_t kRegPers = 0x8C;
  static constexpr uint8_t kRegId = 0x91;  // 3 bytes
  static constexpr uint8_t kRegCfg1 = 0x94;
  static constexpr uint8_t kRegGains = 0x95;  // 2 bytes of four gain codes
  static constexpr uint8_t kRegStatus = 0xA0;  // STATUS .. STATUS_3, 3 bytes
  static constexpr uint8_t kRegStatus3 = 0xA2;
  static constexpr uint8_t kRegPwmCfg = 0xB0;
  static constexpr uint8_t kRegAutoZero = 0xD6;
  static constexpr uint8_t kRegIntEnable = 0xDD;
  // The start delay, ASP1 and ASP2: 16 bits each, units of 1,356.852 ns (Timing::kUnitNs):
  // register = trunc(min(ns, 88,921,296) / 1,356.852 + 0.5); back as trunc(register * 1,356.852).
  static constexpr uint8_t kRegStartDelay = 0xE0;
  static constexpr uint8_t kRegAsp1 = 0xE2;
  static constexpr uint8_t kRegAsp2 = 0xE4;
  // Integration time (ATIME + 1) * 2,778,833 ns (Timing::kAtimeStepNs), at most 711,381,248 ns.
  static constexpr uint8_t kRegAtime = 0xE6;
  static constexpr uint8_t kRegFifoStatus1 = 0xF0;  // FIFO entries waiting
  static constexpr uint8_t kRegFifoControl = 0xF1;
  static constexpr uint8_t kRegFifoData = 0xF8;  // 8 bytes an entry

  static constexpr uint32_t kId = 0x0B8201;
  static constexpr uint8_t kEnablePon = 0x01;
  static constexpr uint8_t kEnableAls = 0x02;
  static constexpr uint8_t kEnableTrigger = 0x40;
  static constexpr OrvRegField kApers{kRegPers, 0x0F};
  // The gain codes of clear, red, green and blue: low nibble first.
  static constexpr OrvRegField kGainFields[4] = {
      {kRegGains, 0x0F}, {kRegGains, 0xF0}, {kRegGains + 1u, 0x0F}, {kRegGains + 1u, 0xF0}};
  // STATUS_3: light data in the FIFO (writing back the value read clears it; 0xFF clears all).
  static constexpr uint8_t kStatus3AlsData = 0x01;
  static constexpr uint8_t kStatus3ClearAll = 0xFF;
  static constexpr uint8_t kIntEnableAls = 0x10;
  // FIFO_CONTROL: writing kFifoClear clears the FIFO; read, bit 1 says empty and bit 0 full.
  static constexpr uint8_t kFifoClear = 0x04;
  static constexpr uint8_t kFifoControlEmpty = 0x02;
  static constexpr uint8_t kFifoControlFull = 0x01;
  static constexpr uint8_t kCfg1Value = 0x06;
  static constexpr uint8_t kPwmCfgValue = 0x01;
  static constexpr uint8_t kAutoZeroValue = 0x01;
  static constexpr uint8_t kMaxGainCode = 12;
  static constexpr uint8_t kStartGainCode = 9;

  // The line's edge reaches the sensor, whose sample runs this.
  void OnInterrupt(uint64_t now_ns) override;
  void OnWatchdogTimer() override;

  // Client counting, from the sensor's start, stop and reconfiguration.
  OrvErr OnStartSampling(uint32_t type);
  OrvErr OnStopSampling(uint32_t type);
  OrvErr UpdateSampling(uint32_t type);

  // What the tests and the dump read, on the context.
  uint8_t client_count() const { return als_clients_; }
  uint8_t vsync_freq() const { return vsync_freq_; }
  uint32_t start_delay_mode() const { return delay_mode_; }
  uint32_t light_stuck() const;

 protected:
  OrvErr PublishSensors() override;
  OrvErr PublishRecords() override;
  void StopOnContext() override;

 private:
  friend class AlspSensor;

  // ---- Chip frame ----
  OrvErr Configure();
  OrvErr Enable() override;
  OrvErr StartEngine(bool prox) override;
  void StopEngine(bool prox) override;
  // PON, the light engine and trigger mode (the override's, else while the display is on).
  uint8_t LightOnEnable() const override;
  void OnLightEnabled() override;
  uint32_t LightMode() const override;
  void OnOperatingRate() override;
  // The VSYNC frequency of the display's state, the start delay's rotation.
  OrvErr AfterFollowDisplay() override;
  void ResumeAfterDisplay() override;

  // ---- Ambient light ----
  OrvErr InitLight();
  OrvErr UpdateAlsMaxGain() override;
  void OnLightInterrupt(uint64_t now_ns);
  // The lux of one entry's counts, at the current gains and window.
  float ComputeLux(const float counts[4]);
  bool AutoGain(const RawAlsData& raw, uint32_t full_scale);
  OrvErr UpdateAlsIntegrationTime() override;
  OrvErr UpdateAsp(uint64_t ns, uint8_t which);
  OrvErr UpdateAtime(uint64_t ns);
  uint64_t SaturationBaseNs() const { return asp1_ns_ != 0 ? asp1_ns_ : atime_ns_; }
  // The start delay `d0` adjusted to the integration window and the display.
  uint32_t AdjustedStartDelay(uint32_t d0) const;
  OrvErr WriteStartDelay(uint32_t ns);
  OrvErr UpdateStartDelay(int32_t ns);
  OrvErr RotateStartDelay();
  void UpdateStartDelayMode();
  bool DisplayActive() const { return disp_.status != 0 && disp_.status != 2; }

  // ---- Registry ----
  // The "als" child of the device node.
  OrvErr InitRegistrySensors() override;
  bool ApplyLightProp(OrvLightPropChange* change) override;
  // Trigger mode on or off by the override (0xFF: while the display is on).
  void OnTriggerOverride(uint8_t value) override;
  void OnAntiAliasing() override;
  void EndRotation() override;
  OrvErr UpdateDelay() override;

  // ---- Frame state ----
  OrvDeviceSensor<AmbientLightSensor> als_;
  StatRecord stat_{};
  int8_t trigger_override_ = -1;
  uint8_t vsync_freq_ = 120;
  // When the light last started, and the time of the last reading handed on: the entries of one
  // drain are stamped between them and the interrupt.
  uint64_t light_start_ns_ = 0;
  uint64_t last_sample_ns_ = 0;

  // ---- Measurement state ----
  uint64_t asp1_ns_ = Timing::kDefaultAsp1Ns;
  uint64_t asp2_ns_ = Timing::kDefaultAsp2Ns;
  uint64_t atime_ns_ = Timing::kDefaultAtimeNs;
  uint16_t asp_reg_[2] = {};
  uint8_t atime_reg_ = 0;
  // The window's registers are unknown until first written.
  bool asp_written_[2] = {};
  bool atime_written_ = false;
  float asp1_override_ns_ = -1;
  float asp2_override_ns_ = -1;
  float atime_override_ns_ = -1;
  uint16_t delay_reg_ = 0;
  uint32_t delay_mode_ = kDelayNone;
};

ORV_AMS_ALSP_RECORDED_DRIVER(AlspDevice, "TCS3720", "tcs3720", "sampling on the timer.", 1);

}  // namespace orv::tcs3720
