// The TMD3733 light and proximity driver: one AlspDevice per child of "/dev/tmd3733" whose chip on
// its I2C bus answers the ID 0x881207, publishing an AmbientLightSensor (type 9), a
// ProximitySensor (type 3) and the light-and-proximity fusion information (type 74) that
// voice-call proximity reads. The chip sits behind the display: both engines start their
// measurements a delay after the display's VSYNC, at a VSYNC frequency the driver sets, and take
// turns while the display is on (interlacing). Each measurement ends in the chip's interrupt
// ("intr_id"); the driver has no polling path: without "intr_id" its sensors report nothing,
// and on a line no platform delivers their timers run the interrupt's work at their period.
//
// Light: five channels to lux with per-gain ratios, a debounced automatic gain per channel,
// saturation, thresholds and persistence, an integration time from the display brightness with
// a delayed increase, the lux filter. Proximity: PDATA less a baseline (a software calibration of
// PDATA samples, or the chip's own crosstalk calibration), a near/far state with hysteresis, the
// chip's thresholds around it, high ambient (VAMB) forcing far.
//
// Configuration comes from the device node and its "als" and "prox" children, the panel's child
// of the device node (named by "/dev/display_info/<display_id>" "panel_name") and the
// factory-calibration mirror "/fac_cal/dev/tmd3733/<n>", in that order of precedence, and follows
// their live changes. The device keeps a row of "tmd3733_stats" ("light_stuck", "prox_stuck",
// counted by its 5 s watchdog) and the text dump "tmd3733_dump".
//
// Everything runs on the driver's own context, one item at a time: the sensors' requests and
// samples, the interrupt work, the display and registry listeners and the three timers. The
// probe and the teardown run where the device manager runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/orv_stat.h"
#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/light/orv_alsp_utils.h"
#include "drivers/light/orv_ams_alsp_engine.h"
#include "drivers/light/orv_light_frame.h"
#include "drivers/light/orv_light_panel_props.h"
#include "drivers/light/orv_sensor_active_state.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor_types.h"

namespace orv::tmd3733 {

class AlspDevice;

// The 16 bytes read from the ALS data registers: byte 0 unused, then five 24-bit counts (clear,
// red, green, blue, the fifth channel), each with 2 fraction bits.
struct RawAlsData {
  uint32_t clear;
  uint32_t red;
  uint32_t green;
  uint32_t blue;
  uint32_t fifth;
  static RawAlsData FromBytes(const uint8_t (&bytes)[16]);
};

// A proximity reading.
struct RawProxData {
  uint16_t pdata;
  uint16_t temperature;
  uint16_t vamb;
};

// One register byte.
struct RegVal1 {
  uint8_t value;
};

// A reading as the device hands it to its sensors.
using Sample = OrvAmsSample<16>;

// The slots of a light sample.
enum LightSlot : size_t {
  kLightLux,
  // The five channel counts: clear, red, green, blue and the fifth.
  kLightClear,
  kLightRed,
  kLightGreen,
  kLightBlue,
  kLightFifth,
  // The four gain codes as decimal digit pairs: clear, red, green, blue.
  kLightGainCodes,
  kLightItimeNs,
  kLightDelayNs,
  kLightVsyncHz,
  kLightDisplayStatus,
  kLightBrightness,
  kLightLuma,
  // The slow average of the lux filter (the lux itself while it does not filter).
  kLightSlowLux,
  // The lux before the overwrite and the filter.
  kLightRawLux,
  kLightLeakage,
  kLightSlots
};
static_assert(kLightSlots == Sample::kValues, "a light sample fills every slot");

// The slots of a proximity sample.
enum ProxSlot : size_t {
  kProxDistance,
  kProxValue,
  // The crosstalk (on-chip calibration) or the baseline.
  kProxOffset,
  kProxPdata,
  // The crosstalk reference (on-chip calibration), else -1.
  kProxReference,
  // Pulse count x 10000 + pulse length in us.
  kProxPulses,
  kProxGain1,
  kProxDelayNs,
  kProxVsyncHz,
  kProxTemperature,
  kProxTkIPtat,
  kProxVamb,
  kProxBrightness,
  kProxLuma,
  kProxDisplayStatus,
  // VCSEL current in mA x 100 + the second gain.
  kProxVcselAndGain2,
  kProxSlots
};
static_assert(kProxSlots == Sample::kValues, "a proximity sample fills every slot");

// The chip's units and register fields, as pure conversions.
struct Timing {
  // 1 / 368,640 s: integration times, VSYNC delays and the VSYNC frequency setting.
  static constexpr float kUnitNs = 2712.6736f;
  static constexpr uint64_t kMaxDurationNs = 177'775'056;
  // A duration in chip units, rounded (limited to kMaxDurationNs first).
  static uint16_t NsToUnits(uint64_t ns);
  // ASTEP for an integration time: units less one, at least 0.
  static uint16_t Astep(uint64_t ns);
  // The ALS saturation level for an integration time, in raw counts (4 per count).
  static uint32_t Saturation(uint64_t t_ns);
  // VSYNC_TARGET for a frequency (limited to 10 ... 240 Hz).
  static uint16_t VsyncTarget(uint32_t hz);
};

// PCFG2 and PCFG3 for a VCSEL current in mA: `out[0]` and `out[1]`.
void VcselMaToPcfg23(float ma, RegVal1* out);
uint32_t Pgain1FromFactor(float factor);
uint32_t Pgain2FromFactor(float factor);
uint32_t PpulseUsToPlen(uint16_t us);

// Reports a lux that moved by more than its step (0.5 lux with the display on, 5 lux off, or
// 7.5 % of the last one) in both the lux and the slow-window lux, and a fall to 0.
using OnChangeLuxSampleReporter = OrvLuxOnChangeSampleReporter;

// Reports a change of the first value (the distance) alone.
class OnChangeScalarSampleReporter : public OrvOnChangeSampleReporter {
 public:
  bool IsChangeEvent(const float* values, int count) override;
};

class AlspSensor : public OrvAmsAlspSensor<AlspDevice> {
 public:
  // Request 37 (active-state reports) here, the rest by the sensor framework.
  OrvErr ProcessReq(OrvServerReq* req) override;
  // The reading's first values and time, accuracy 0.
  void OnSample(const tmd3733::Sample& sample);
  OrvSensorActiveState& active_state() { return active_; }
  // Without an interrupt line the sensor starts and reports nothing: no polling path.
  void SetWithoutLine(bool without) {
    polls_ = !without;
    starts_without_line_ = without;
  }
  uint32_t alsp_type() const { return type_; }
  // Started, and not stopped since.
  bool running() const { return started(); }

 protected:
  explicit AlspSensor(uint32_t type) : OrvAmsAlspSensor(type) {}
  // The chip runs at the display's rate: a new period of its clients changes nothing on it.
  PeriodChange period_change() const override { return PeriodChange::kLive; }
  // The sample timer of a line no platform delivers: the interrupt's work, once for the device.
  void Sample(AlspDevice& device, uint64_t time_ns) override;

  OrvSensorActiveState active_{"TMD3733: "};
};

class AmbientLightSensor : public AlspSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAmbientLight;
  AmbientLightSensor();
  uint64_t GetDataVectorSize() const override { return tmd3733::Sample::kValues; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
};

class ProximitySensor : public AlspSensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeProximity;
  ProximitySensor();
  uint64_t GetDataVectorSize() const override { return tmd3733::Sample::kValues; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
};

// Eight values kept between readings: 0 distance, 1 proximity value, 2 and 4 always 0, 3 lux,
// 5 display status, 6 brightness, 7 luma. Each measurement updates its part; the device sends
// one sample per interrupt after both measurements.
class AlspFusionInfoSensor : public OrvAlspFusionInfo<AlspSensor> {
 public:
  AlspFusionInfoSensor();
  void OnAlsSample(const tmd3733::Sample& sample);
  void OnProxSample(const tmd3733::Sample& sample);
};

// One row of "tmd3733_stats".
struct StatRecord {
  uint32_t light_stuck;
  uint32_t prox_stuck;
};

// The software baseline calibration: the mean of N PDATA samples, over M cycles.
struct ManualBaselineCal {
  static constexpr size_t kMaxSamples = 30;
  void StartCalibration();
  void StartFacCalibration();
  void StopCalibration();
  // Whether the calibration completed with this sample.
  bool IngestData(const RawProxData& data, float scale);

  uint8_t done = 0;
  uint8_t running = 0;
  float baseline = 0;
  uint8_t sample_index = 0;
  uint8_t samples = 4;
  uint8_t cycle_index = 0;
  uint8_t cycles = 4;
  float data[kMaxSamples] = {};
};

// The chip's own crosstalk calibration, run by the device.
class OnChipAxTalkCal {
 public:
  static constexpr uint64_t kTimeoutNs = 500'000'000;
  static constexpr uint8_t kMaxRetries = 3;

  explicit OnChipAxTalkCal(AlspDevice* owner) : owner_(owner) {}
  ~OnChipAxTalkCal() { CancelTimer(); }

  void StartCalibration(bool auto_offset);
  void StopCalibration();
  void OnCalibrationInterrupt(const RegVal1& calibstat, uint64_t now_ns);
  void OnTimeout();
  static void OnTimeout(void* ctx) { static_cast<OnChipAxTalkCal*>(ctx)->OnTimeout(); }
  void UpdateAxtalkValueFromChip();
  void Clear();
  void CancelTimer();

  int16_t axtalk = 0;
  int32_t reference = 0;
  uint8_t retries = 0;
  uint8_t fresh = 0;
  uint8_t running = 0;
  uint8_t update_thresholds = 0;

 private:
  // A finished calibration: the result read, the time kept, the engines resumed.
  void Finish(uint64_t now_ns);

  AlspDevice* const owner_;
  refcount::reffed_ptr<OrvTimer> timer_;
};

class AlspDevice : public OrvAmsSyncEngine {
 public:
  enum SensorType : uint32_t { kProximity = 0, kAmbientLight = 1, kFusionInfo = 2 };
  enum ProxState : uint32_t { kProxUnknown = 0, kProxNear = 1, kProxFar = 2 };
  enum RotationState : uint32_t { kRotationOff = 0, kRotating = 1, kRotationEnding = 2 };
  static constexpr uint32_t kAstepIdle = OrvAmsItimeDelay::kIdle;
  static constexpr uint32_t kAstepPending = OrvAmsItimeDelay::kPending;
  enum Phase : uint8_t { kPhaseProximity = 0, kPhaseLight = 1 };

  // Registers.
  // The light's trim: 0xA0 selects, 0x00-0x02 and 0xA3 take the values the light starts with.
  static constexpr uint8_t kRegTrimSelect = 0xA0;
  static constexpr uint8_t kRegTrim0 = 0x00;
  static constexpr uint8_t kRegTrim1 = 0x01;
  static constexpr uint8_t kRegTrim2 = 0x02;
  static constexpr uint8_t kRegTrim3 = 0xA3;
  static constexpr uint8_t kRegAlsThresholds = 0x2E;
  static constexpr uint8_t kRegProxThresholds = 0x34;
  static constexpr uint8_t kRegAxtalk = 0x3C;
  static constexpr uint8_t kRegVsyncTarget = 0x4D;
  static constexpr uint8_t kRegVsyncPeriod = 0x51;
  static constexpr uint8_t kRegOscMode = 0x53;
  static constexpr uint8_t kRegOscReset = 0x54;
  static constexpr uint8_t kRegOscTune = 0x55;
  static constexpr uint8_t kRegAlsDelay = 0x56;
  static constexpr uint8_t kRegProxDelay = 0x58;
  static constexpr uint8_t kRegCalib = 0x69;
  static constexpr uint8_t kRegBinSearch = 0x6A;
  static constexpr uint8_t kRegProxOptions = 0x6B;
  static constexpr uint8_t kRegCalibStat = 0x6D;
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegSatPrevention = 0x81;
  static constexpr uint8_t kRegTriggerTiming = 0x83;
  static constexpr uint8_t kRegAstep = 0x85;
  static constexpr uint8_t kRegPtime = 0x87;
  static constexpr uint8_t kRegGains = 0x89;
  static constexpr uint8_t kRegModGain4 = 0x8B;
  static constexpr uint8_t kRegId = 0x90;
  static constexpr uint8_t kRegPers = 0x9A;
  static constexpr uint8_t kRegModRes = 0x9B;
  static constexpr uint8_t kRegCfg11 = 0x9E;
  static constexpr uint8_t kRegFilterLen = 0xA9;
  static constexpr uint8_t kRegCalSelect = 0xAA;
  static constexpr uint8_t kRegTkIPtat = 0xAB;
  static constexpr uint8_t kRegPulse = 0xAC;
  static constexpr uint8_t kRegPcfg2 = 0xAF;
  static constexpr uint8_t kRegProxMode2 = 0xB2;
  static constexpr uint8_t kRegStatus = 0xB7;
  static constexpr uint8_t kRegFdSat = 0xBA;
  static constexpr uint8_t kRegAlsData = 0xC0;
  static constexpr uint8_t kRegPdata = 0xDA;
  static constexpr uint8_t kRegTemp = 0xDC;
  static constexpr uint8_t kRegVamb = 0xDE;
  static constexpr uint8_t kRegIntEnable = 0xF5;

  static constexpr uint32_t kId = 0x881207;
  static constexpr uint8_t kEnablePon = 0x01;
  static constexpr uint8_t kEnableProx = 0x08;
  static constexpr uint8_t kEnableAls = 0x10;
  // PERS's light and proximity persistence (the gain register's codes: the engine's GainCode).
  static constexpr OrvRegField kApers{kRegPers, 0x0F};
  static constexpr OrvRegField kPpers{kRegPers, 0xF0};
  static constexpr uint8_t kMaxGainCode = 12;
  // CALIB starts the crosstalk calibration; PRX_CAL_SELECT picks it and BIN_SEARCH sets its target;
  // CALIBSTAT says it finished or the chip adjusted its offset, and is cleared with all three bits.
  static constexpr uint8_t kCalibStart = 0x01;
  static constexpr uint8_t kCalSelectAxtalk = 0xC0;
  static constexpr uint8_t kBinSearchTarget = 0x20;
  static constexpr uint8_t kCalibStatFinished = 0x01;
  static constexpr uint8_t kCalibStatOffsetAdjusted = 0x02;
  static constexpr uint8_t kCalibStatClear = 0x07;
  static constexpr uint64_t kCalibrationWindowNs = 300'000'000'000;
  // PRX_MODE2's two gain codes and the bits it always carries; PRX_PULSE's count less one and its
  // length code.
  static constexpr OrvRegField kPgain1{kRegProxMode2, 0x03};
  static constexpr OrvRegField kPgain2{kRegProxMode2, 0x0C};
  static constexpr uint8_t kProxMode2Fixed = 0x30;
  static constexpr OrvRegField kPulseCount{kRegPulse, 0x0F};
  static constexpr OrvRegField kPulseLen{kRegPulse, 0xF0};

  AlspDevice();

  // The line's edge, on the context: the interrupt's work, once.
  void InterruptTask(uint64_t time_ns) override { OnInterrupt(time_ns); }
  void OnInterrupt(uint64_t now_ns);
  void OnWatchdogTimer() override;
  static void OnDelayedAstepChangeTimer(void* ctx);
  void OnDelayedAstepChangeTimer();

  // Client counting, from the sensors' start, stop and reconfiguration.
  OrvErr OnStartSampling(uint32_t type);
  OrvErr OnStopSampling(uint32_t type);
  OrvErr UpdateSampling(uint32_t type);
  // A sensor's sample timer: the interrupt's work when `sensor` is the first one running.
  void OnSensorTick(const AlspSensor* sensor, uint64_t time_ns);

  // What the tests and the dump read, on the context.
  uint32_t priority() const { return priority_; }
  uint8_t light_clients() const { return als_clients_; }
  uint8_t prox_clients() const { return prox_clients_; }
  uint32_t prox_state() const { return prox_state_; }
  uint32_t cal_mode() const { return cal_mode_; }
  const ManualBaselineCal& baseline_cal() const { return baseline_cal_; }
  OnChipAxTalkCal& axtalk_cal() { return axtalk_cal_; }
  uint32_t rotation_state() const { return rotation_; }
  bool anti_aliasing() const { return disp_.anti_aliasing != 0; }
  uint32_t configured_delay_ns() const { return configured_delay_; }
  uint32_t written_delay_ns() const { return written_delay_; }
  uint32_t vsync_freq() const { return vsync_freq_; }
  uint64_t integration_ns() const { return itime_ns_; }
  uint32_t astep_change() const { return itime_delay_.state(); }
  uint8_t max_gain() const { return max_gain_; }
  int8_t gain_override() const { return gain_override_; }
  float lux_scale() const { return lux_scale_; }
  float pdata_scale() const { return pdata_scale_; }
  float vcsel_ma() const { return vcsel_ma_; }
  float gain1() const { return gain1_; }
  uint16_t near_threshold() const { return near_threshold_; }
  uint16_t far_threshold() const { return far_threshold_; }
  const int32_t* gain_boost() const { return gain_boost_; }
  const alsp_utils::BrightnessTable& table() const { return table_; }
  OrvLightFacCalValidity validity() const { return disp_.panel.validity; }
  bool interlacing() const { return interlacing_; }
  uint8_t pers() const { return pers_; }
  uint64_t last_calibration_ns() const { return last_cal_ns_; }
  uint32_t light_stuck() const;
  uint32_t prox_stuck() const;

 protected:
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  OrvErr PublishSensors() override;
  OrvErr PublishRecords() override;
  void DumpMore(OrvLightDumpWriter* dump) const override;
  void StopOnContext() override;

 private:
  friend class AlspSensor;
  friend class OnChipAxTalkCal;

  // ---- Chip frame ----
  OrvErr Configure();
  OrvErr Enable();
  OrvErr EnableLight() override;
  OrvErr DisableLight() { return EngineOff(kEnableAls, "light"); }
  OrvErr PauseLight() override { return DisableLight(); }
  OrvErr EnableProximity();
  OrvErr DisableProximity() { return EngineOff(kEnableProx, "proximity"); }
  bool AnyClient() const { return als_clients_ != 0 || prox_clients_ != 0; }
  void ReportProxActive(bool active);
  // The sensors' aggregate reporting modes (idle without the sensor).
  uint32_t LightMode() const override;
  uint32_t ProxMode() const;

  // ---- Ambient light ----
  // Light's configuration on a chip whose engines it turns off; InitLight restores ENABLE from
  // the shadow where it fails.
  OrvErr ConfigureLight();
  OrvErr InitLight();
  OrvErr UpdateAlsIntegrationTime() override;
  OrvErr WriteAstep(uint64_t target_ns);
  OrvErr UpdateAlsMaxGain() override;
  void OnLightInterrupt(uint64_t now_ns);
  bool AutoGain(const RawAlsData& raw, uint32_t saturation);
  float ComputeLux(const float counts[4]);

  // ---- Proximity ----
  OrvErr InitProximity();
  void OnProximityInterrupt(uint64_t now_ns);
  void UpdateProxState(float value, bool high_ir);
  void UpdateOnChipProxThresholds(uint16_t pdata);
  bool IsHighIr();
  bool OnChipPath() const { return cal_mode_ >= 3; }
  // A new baseline calibration at a proximity start, by the mode.
  void MaybeStartCalibration();
  float Distance() const;

  // ---- Display synchronisation ----
  void OnOperatingRate() override;
  OrvErr DisplayInfoUpdated() override;
  OrvErr UpdateVsyncFreq();
  float GetConfiguredAndMeasuredVsyncHz();
  bool OffLike() const { return disp_.status == 0 || disp_.status == 2; }
  bool RotationCondition() const;
  // The delay `x` adjusted to the integration time and the display.
  uint32_t AdjustDelay(int64_t x) const;
  OrvErr UpdateVsyncDelay(int64_t delay_ns);
  OrvErr WriteVsyncDelay(uint32_t delay_ns);
  OrvErr WriteProxVsyncDelay(uint32_t delay_ns);
  OrvErr UpdateProxDelay();
  OrvErr RotateVsyncDelay();
  void UpdateVsyncDelayMode();
  bool DoInterlace() const;
  void ToProximityPhase();
  void ToLightPhase();
  void ResumeAlsAndProx();
  OrvErr UpdateProximitySampling();
  void SetPpers(uint8_t ppers);
  OrvErr WritePers(uint8_t value);

  // ---- Registry ----
  OrvErr InitRegistry() override;
  OrvErr ReadVsyncDelaysFromRegistry(const OrvRegistryNode* node);
  OrvErr InitRegistryProximity();
  OrvErr InitRegistryAmbientLight();
  OrvErr InitRegistryByPanel(const char* panel_name);
  OrvErr InitRegistryAmbientLightByPanel(const OrvRegistryNode* als);
  OrvErr InitRegistryProximityFacCal();
  OrvErr InitRegistryAmbientLightFacCal();
  OrvErr ParseProximityConfig(const OrvRegistryNode* node, bool required);
  OrvErr ReadGainBoost(const OrvRegistryNode* node, bool required);
  // A `pdata_scale` read from `node` (0 refused, logged); kOrvErrNotFound when absent.
  OrvErr ReadPdataScale(const OrvRegistryNode* node, float* out);
  // A scale that makes every value 0 and the chip's thresholds infinite is refused (logged).
  bool UsableScale(float scale);
  OrvErr UpdateOscTune(int8_t value);
  void OnSensorChildChange(const char* child, OrvRegistryEvent* event, bool from_fac_cal) override;
  void OnFacCalChildAdded(const char* child) override;
  void OnRegistryEventDevice(OrvRegistryEvent* event) override;
  void OnRegistryEventLight(OrvRegistryEvent* event, bool from_fac_cal);
  void OnRegistryEventProximity(OrvRegistryEvent* event, bool from_fac_cal);
  // ENABLE 0 before a live write, the shadow after it.
  void ClearEnable();
  void RestoreEnable();
  void ApplyLiveAlsDelay(uint32_t value, bool normal_speed, bool device_node);

  // ---- Frame state ----
  OrvDeviceSensor<AmbientLightSensor> als_;
  OrvDeviceSensor<ProximitySensor> prox_;
  OrvDeviceSensor<AlspFusionInfoSensor> fusion_;
  StatRecord stat_{};
  uint8_t als_clients_ = 0;
  uint8_t prox_clients_ = 0;
  bool light_activity_ = false;
  bool prox_activity_ = false;
  bool skip_als_ = false;
  uint8_t mod_res_ = 0x40;
  uint8_t prox_options_ = 0x4C;

  // ---- Display state ----
  uint32_t vsync_freq_ = 30;
  uint16_t vsync_target_ = 6143;
  uint8_t vsync_freq_override_ = 0;
  uint32_t prox_delay_ns_ = 0;
  uint32_t rotation_ = kRotationOff;
  bool interlacing_ = true;
  Phase phase_ = kPhaseLight;

  // ---- Light state ----
  uint64_t itime_ns_ = 0;
  OrvAmsItimeDelay itime_delay_{{}};
  uint16_t astep_reg_ = 0;
  uint8_t max_gain_ = kMaxGainCode;
  int32_t gain_boost_[5] = {-1, 0, 0, 0, 0};
  float astep_us_override_ = -1;
  bool osc_trimmed_ = false;

  // ---- Proximity state ----
  // Written atomically, like the configured delay.
  float vcsel_ma_ = 10.0f;
  float gain1_ = 8.0f;
  float gain2_ = 2.5f;
  uint8_t pulse_count_ = 1;
  uint16_t pulse_len_us_ = 476;
  uint8_t filter_len_ = 0;
  uint8_t skip_count_ = 0;
  float pdata_scale_ = 1.0f;
  uint16_t far_threshold_ = 0;
  uint16_t near_threshold_ = 0;
  float high_ir_vamb_ = 200.0f;
  uint8_t temp_coeff_ = 8;
  uint8_t vsync_delay_mode_ = 1;
  uint32_t cal_mode_ = 3;
  float dist_overwrite_ = -1;
  uint32_t prox_state_ = kProxUnknown;
  uint16_t pilt_ = 0;
  uint16_t piht_ = 0;
  uint8_t tk_i_ptat_ = 0;
  uint8_t prox_mode2_ = 0;
  uint8_t pulse_reg_ = 0;
  uint8_t filter_reg_ = 0;
  ManualBaselineCal baseline_cal_;
  OnChipAxTalkCal axtalk_cal_{this};
  uint64_t last_cal_ns_ = 0;
};

inline constexpr char kStatName[] = "tmd3733_stats";
inline constexpr char kDumpStatsName[] = "tmd3733_dump";
extern const OrvStatColDesc kStatColList[2];
extern const OrvStatRecDesc kStatRecDesc;

ORV_AMS_ALSP_DRIVER(kDriver, DeviceController, DeviceMgr, AlspDevice, "TMD3733", "/dev/tmd3733",
                    "sampling on the timer.", kStatName, &kStatRecDesc);

}  // namespace orv::tmd3733
