// The TMD3719 light, proximity and temperature driver: one Device per child of "/dev/tmd3719" whose
// chip on its I2C bus answers the ID 0x401303, publishing five sensors: ambient light (type 9), raw
// ambient light (54), proximity (3), the chip's temperature (36) and the light-and-proximity fusion
// information (74). The chip sits under the display: its ALS and proximity engines are timed
// against the panel (VSYNC frequency, an ALS sync delay with an anti-aliasing rotation over the
// panel's emission cycles, a proximity burst delay) and, while the display is on, take turns
// ("interlacing"). The proximity side scales two photodiodes, subtracts per-diode baselines
// (calibrated when a client starts, adapted downward, or from the factory), runs a six-state
// machine programming the chip's thresholds and reports to pavo. A 5 s watchdog compares the chip
// with the driver's shadows and repairs it.
//
// Configuration comes from the device node, its "als" and "prox" children, the panel's child of
// the device node (named by "/dev/display_info/<display_id>" "panel_name") and the factory mirror
// "/fac_cal/dev/tmd3719/<n>", in that order of precedence, and follows their live changes. The
// device keeps a row of "tmd3719_stats" and the text dump "tmd3719_dump".
//
// Everything runs on the driver's own context, one item at a time: the sensors' requests and
// sample timers (the chip is polled there where no platform delivers "intr_id"), the interrupt
// work, the display, power and registry listeners, the watchdog and the one-shot timers. The probe
// and the teardown run where the device manager runs them. The statistics counters are read in
// place by the statistics server, so they are written atomically.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_event.h"
#include "core/orv_mutex.h"
#include "core/orv_power_mgr.h"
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
#include "services/orv_pavo_server_mgr.h"

namespace orv::tmd3719 {

class Device;

inline constexpr char kLogPrefix[] = "TMD3719: ";

using RegVal1 = uint8_t;

// A reading as the device hands it to a sensor; the sensor takes its first values.
using Sample = OrvAmsSample<15>;

// The slots of a light sample (the ambient light's and the raw light's).
enum LightSlot : size_t {
  kLightLux,
  kLightClear,
  kLightRed,
  kLightGreen,
  kLightBlue,
  kLightLeakage,
  kLightWide,
  // The four gain codes as decimal digit pairs: clear, red, green, blue.
  kLightGainCodes,
  kLightItimeNs,
  // SYNC register x 1000 + vsync frequency, with debug_enable; else 0.
  kLightSyncDebug,
  // The lux before the filter, the slow average after it.
  kLightSlowLux,
  kLightIr,
  kLightDisplayStatus,
  kLightDbv,
  kLightLuma,
  kLightSlots
};
static_assert(kLightSlots == Sample::kValues, "a light sample fills every slot");

// The slots of a proximity sample.
enum ProxSlot : size_t {
  // 0 near, 5 far (or the distance overwrite).
  kProxDistance,
  // PDATA0 and PDATA1 as reported, less their baselines.
  kProxPdata0,
  kProxPdata1,
  kProxBaseline0,
  kProxBaseline1,
  kProxMode,
  // With debug_enable: the raw PDATA0 and PDATA1, the four thresholds, the burst delay, PPERS and
  // the last lux.
  kProxRaw0,
  kProxRaw1,
  kProxThreshold0,
  kProxBurstDelay = kProxThreshold0 + 4,
  kProxPpers,
  kProxLastLux,
  kProxSlots
};
static_assert(kProxSlots == Sample::kValues, "a proximity sample fills every slot");

// The 19 bytes at 0xC0: byte 0 unused, then clear, red, green, blue, a fifth and wide channel, 24
// bits little-endian each with two fraction bits.
struct RawAlsData {
  uint8_t bytes[19];
  uint32_t Channel(size_t i) const {
    const uint8_t* p = &bytes[1 + 3 * i];
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
  }
};

// The five bytes at 0xD9: one unused byte, PDATA0 and PDATA1.
struct RawProxData {
  uint16_t pdata0;
  uint16_t pdata1;
};

// ---- Pure conversions of the chip's units ----

// 2,712.6736 ns steps, for the integration time, the sync delay and the saturation.
uint32_t NsToSteps(uint64_t ns);
// The largest raw channel value (two fraction bits) unsaturated at an integration time.
uint32_t SaturationFor(uint64_t itime_ns);
// ASTEP for an integration time: at least 1 step, minus one.
uint16_t AstepFor(uint64_t itime_ns);
// VSYNC_CFG1's low six bits for a frequency.
uint8_t VsyncCfg1For(uint32_t hz);
uint8_t PpulseUsToLen(uint16_t us);
uint8_t PgainFromFactor(uint8_t factor);
void VcselMaToPcfg23(float ma, RegVal1 out[2]);
// PCFG1's filter bits for a filter length.
uint8_t FilterBits(uint8_t length);
// A threshold register value: (baseline + offset + threshold) / scale rounded half away from zero,
// clamped to 0..65535, a value that is not a number 0xFFFF; `clamped` says whether it had to be.
uint16_t ThresholdValue(float baseline, float offset, float threshold, float scale, bool* clamped);

// The tmd3719's lux moving average: the light utilities' lux filter in the chip's shape, a fast
// window inside the slow one, and a doze pair used at display status 2.
class LuxFilter {
 public:
  // Windows as read; `prefix` for the line of a window that had to be clamped (1 <= fast <= slow).
  void SetWindows(uint8_t fast, uint8_t slow, uint8_t aod_fast, uint8_t aod_slow, const char* prefix);
  void Reset() { filter_.Reset(); }
  // Returns {fast (or doze fast), slow (or doze slow)} for `x`.
  void Filter(float x, bool doze, float* fast_avg, float* slow_avg);

  uint8_t fast() const { return filter_.fast_filter_size; }
  uint8_t slow() const { return filter_.slow_filter_size; }

 private:
  // A slow window of 0 would hold nothing and a fast one of 0 divide by zero; a fast window wider
  // than the slow one would reach before it. The doze windows are at least 3.
  static void Limit(const uint8_t (&asked)[4], uint8_t (&out)[4]);
  static constexpr alsp_utils::LuxFilterShape kShape{alsp_utils::LuxFilter::kMaxRing,
                                                     alsp_utils::LuxSumOrder::kAddDifference, false, true, &Limit};

  alsp_utils::LuxFilter filter_{.shape = kShape, .fast_filter_size = 1, .slow_filter_size = 1,
                                .aod_fast_filter_size = 3, .aod_slow_filter_size = 3};
};

// Up to two rows of luma and the burst delay for it, read from a "prox" node.
struct BurstDelayByLumaTable {
  static constexpr size_t kMaxRows = 2;
  OrvErr ParseFromRegistry(const OrvRegistryNode* node, const char* delay_prop, const char* luma_prop);
  // 0xFFFFFFFF without rows.
  uint32_t GetBurstDelay(int luma) const;

  uint64_t row_count = 0;
  int32_t luma[kMaxRows] = {};
  int32_t burst_delay[kMaxRows] = {};
};

// Reports a change of the first value (the distance) alone.
using OnChangeScalarSampleReporter = OrvFirstValueOnChangeSampleReporter;

// Reports a lux that moved by its step (5 lux with the display off, else 0.5, or 7.5 % of the last
// one) in both the lux and the slow average, and a fall to 0.
class OnChangeLuxSampleReporter : public OrvOnChangeSampleReporter {
 public:
  bool IsChangeEvent(const float* values, int count) override;
};

// The base of the five sensors: its device type reaches the device's client counting and polls.
class Sensor : public OrvAmsAlspSensor<Device> {
 public:
  OrvErr ProcessReq(OrvServerReq* req) override;
  void OnSample(const tmd3719::Sample& sample);
  // Event 12 to request 37's subscriber.
  void ReportStateChange(OrvMsgSensorActiveStateType state);
  uint32_t device_type() const { return type_; }

 protected:
  explicit Sensor(uint32_t type) : OrvAmsAlspSensor(type) {}
  // The chip runs at the rate the device chooses: a new period moves only the timer.
  PeriodChange period_change() const override { return PeriodChange::kLive; }
  OrvErr PowerUp(Device& device) override;
  OrvErr PowerDown(Device& device) override;
  void Sample(Device& device, uint64_t time_ns) override;
  int64_t PollPeriodNs() const override;

  // Started on the device: the state request 37 reports.
  bool device_started_ = false;
  OrvSensorActiveState active_state_{kLogPrefix};
};

class AmbientLightSensor : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAmbientLight;
  explicit AmbientLightSensor(int64_t min_delay_ns);
  uint64_t GetDataVectorSize() const override { return tmd3719::Sample::kValues; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
};

class AmbientLightRawSensor : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAmbientLightRaw;
  explicit AmbientLightRawSensor(int64_t min_delay_ns);
  uint64_t GetDataVectorSize() const override { return tmd3719::Sample::kValues; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
};

class ProximitySensor : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeProximity;
  explicit ProximitySensor(int64_t min_delay_ns);
  uint64_t GetDataVectorSize() const override { return tmd3719::Sample::kValues; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
};

class TemperatureSensor : public Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeLightChipTemperature;
  TemperatureSensor();
  uint64_t GetDataVectorSize() const override { return 1; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
};

class AlspFusionInfoSensor : public OrvAlspFusionInfo<Sensor> {
 public:
  AlspFusionInfoSensor();
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
  void OnProxSample(const tmd3719::Sample& sample);
  void OnAlsSample(const tmd3719::Sample& sample, bool high_ir);
};

// One row of "tmd3719_stats".
struct StatRecord {
  uint32_t light_stuck;
  uint32_t prox_stuck;
  uint32_t vsync_cfg1_check_failed;
  uint32_t aixt_check_failed;
  uint32_t astep_check_failed;
  uint32_t cfg3_check_failed;
  uint32_t atime_check_failed;
  uint32_t cfg8_check_failed;
  uint32_t intebab_check_failed;
  uint32_t pers_check_failed;
  uint32_t ptime_check_failed;
  uint32_t trigger_mode_check_failed;
  uint32_t vsync_cfg2_check_failed;
  uint32_t pcfg7_check_failed;
  uint32_t agc_enable_check_failed;
  uint32_t meas_mode0_check_failed;
  uint32_t pcfg1_check_failed;
};

class Device : public OrvAmsAlspEngine, public OrvAmsTmdRegs {
 public:
  Device();

  enum SensorType : uint32_t {
    kProximity = 0,
    kAmbientLight = 1,
    kAmbientLightRaw = 2,
    kInternalAmbientLight = 3,
    // No sensor is published with 4; a start or stop with it changes no client count.
    kNoSensor = 4,
    kTemperature = 5,
    kFusionInfo = 6,
  };
  enum ProxState : uint8_t { kUnknown = 0, kFar00 = 1, kNear00 = 2, kNear01 = 3, kNear10 = 4, kNear11 = 5 };
  enum ProxMode : uint8_t { kNormal = 0, kHighPower = 1 };
  // PILT0, PIHT0, PILT1, PIHT1 in raw PDATA units.
  struct ProxThresholds {
    uint16_t v[4];
  };
  // One proximity mode's parameters.
  struct ProxParams {
    uint8_t gain[2] = {};
    uint16_t pulse_len_us = 0;
    uint8_t filter_len = 0;
    uint8_t skip_count = 0;
    float scale[2] = {};
    float baseline[2] = {};
    float factory_baseline[2] = {};
  };

  // Registers (besides the family's, OrvAmsTmdRegs).
  static constexpr uint8_t kRegRam = 0x00;
  static constexpr uint8_t kRegAixt = 0x2E;
  static constexpr uint8_t kRegPilt0 = 0x34;
  static constexpr uint8_t kRegPiht0 = 0x36;
  static constexpr uint8_t kRegPilt1 = 0x38;
  static constexpr uint8_t kRegPiht1 = 0x3A;
  static constexpr uint8_t kRegPiltr = 0x3C;
  static constexpr uint8_t kRegPihtr = 0x3E;
  static constexpr uint8_t kRegSyncDelay = 0x4F;
  static constexpr uint8_t kRegOscCal = 0x53;
  static constexpr uint8_t kRegVsyncCfg1 = 0x54;
  static constexpr uint8_t kRegVsyncCfg2 = 0x56;
  static constexpr uint8_t kRegMeasMode0 = 0x81;
  static constexpr uint8_t kRegTriggerMode = 0x83;
  static constexpr uint8_t kRegAtime = 0x84;
  static constexpr uint8_t kRegAgcEnable = 0x8D;
  static constexpr uint8_t kRegBank = 0x93;
  static constexpr uint8_t kRegTemp = 0x94;
  static constexpr uint8_t kRegCfg3 = 0x96;
  static constexpr uint8_t kRegCfg8 = 0x9B;
  static constexpr uint8_t kRegSmuxChain = 0x9F;
  static constexpr uint8_t kRegAutoZero = 0xA4;
  static constexpr uint8_t kRegPcfg1 = 0xAA;
  static constexpr uint8_t kRegPcfg2 = 0xAB;
  static constexpr uint8_t kRegPgain = 0xAD;
  static constexpr uint8_t kRegPulses = 0xAE;
  static constexpr uint8_t kRegPcfg7 = 0xB0;
  static constexpr uint8_t kRegPoffset0 = 0xB1;
  static constexpr uint8_t kRegPxavg = 0xB3;
  static constexpr uint8_t kRegPbsln = 0xB5;
  static constexpr uint8_t kRegProxData = 0xD9;
  static constexpr uint8_t kRegTempSel = 0xF3;
  static constexpr uint8_t kRegIntEnab = 0xF5;
  static constexpr uint8_t kRegPoffset1 = 0xF7;

  static constexpr uint32_t kId = 0x401303;
  // PCFG1's filter length and high-crosstalk bit; PCFG7's pulse length. (The gain register's four
  // codes: the engine's GainCode.)
  static constexpr OrvRegField kProxFilter{kRegPcfg1, 0x07};
  static constexpr OrvRegField kProxHxtalk{kRegPcfg1, 0x80};
  static constexpr OrvRegField kProxPulseLen{kRegPcfg7, 0x07};
  // VSYNC_CFG1's frequency (`VsyncCfg1For`); CFG3 as configured, with its high-crosstalk bit.
  static constexpr OrvRegField kVsyncFreq{kRegVsyncCfg1, 0x3F};
  static constexpr uint8_t kCfg3Base = 0x0F;
  static constexpr OrvRegField kCfg3Hxtalk{kRegCfg3, 0x20};
  static constexpr uint8_t kProxSmuxConfigN567[7] = {0x70, 0x77, 0x77, 0x60, 0x66, 0x00, 0x00};
  // The SMUX chain that loads the proximity's configuration, and ENABLE while it runs (PON and
  // the SMUX command).
  static constexpr uint8_t kSmuxChainProx = 0xA0;
  static constexpr uint8_t kEnableSmuxCommand = 0x03;
  // The configuration's end: CFG8's modulator resolution, the auto-zero configuration and the
  // oscillator calibration mode.
  static constexpr OrvRegField kModulatorRes{kRegCfg8, 0x03};
  static constexpr uint8_t kModulatorResValue = 2;
  static constexpr uint8_t kAutoZeroValue = 1;
  static constexpr uint8_t kOscCalMode = 0x12;
  // The temperature measurement: its start and end, the selection it runs under and the one it
  // restores, CALIB while it runs, and the RAM bank select's RAM window and its usual value.
  static constexpr uint8_t kTempStart = 1;
  static constexpr uint8_t kTempEnd = 0;
  static constexpr uint8_t kTempSelMeasure = 0xD5;
  static constexpr uint8_t kTempSelNormal = 0xD4;
  static constexpr uint8_t kCalibTemp = 2;
  static constexpr uint8_t kEnableOff = 0;
  static constexpr uint8_t kBankRam = 0x00;
  static constexpr uint8_t kBankNormal = 0x20;
  static constexpr uint64_t kRecalibrateAfterNs = 300'000'000'001;

  // ---- Entry points on the context ----
  // One cycle of `type`'s engine at `now_ns`, handed to every sensor of the engine.
  void Poll(SensorType type, uint64_t now_ns);
  // A sensor's sample timer while the chip is polled: each engine the sensor needs is read once a
  // period (a reading younger than half the sensor's `period_ns` serves again), and only this
  // sensor is handed a sample, so each sensor keeps its own rate.
  void PollFor(SensorType type, uint64_t now_ns, int64_t period_ns);
  void OnInterrupt(uint64_t now_ns) override;
  void InterruptTask(uint64_t time_ns) override { OnInterrupt(time_ns); }
  OrvErr OnStartSampling(SensorType type);
  OrvErr OnStopSampling(SensorType type);
  OrvErr UpdateSampling(SensorType type);
  void SendLastAlsSample();
  void OnWatchdogTimer() override;
  static void OnDelayedAstepChangeTimer(void* ctx);
  void OnDelayedAstepChangeTimer();
  static void OnPoffsetTimeout(void* ctx);
  void OnPoffsetTimeout();
  OrvErr ProcessDisplayInfo(const OrvDispInfoContent& content) override;
  void OnApPowerStateUpdateEvent(OrvApPowerState state);
  static void DumpCallback(void* ctx, char* buf, size_t size);

  // ---- What the tests read, on the context ----
  ProxState prox_state() const { return state_; }
  ProxMode prox_mode() const { return mode_; }
  uint8_t baseline_mode() const { return baseline_mode_; }
  const ProxParams& params(ProxMode m) const { return params_[m]; }
  const ProxThresholds& threshold_shadow() const { return thr_shadow_; }
  bool calibration_active() const { return cal_active_; }
  bool poffset_calibrating() const { return poffset_in_progress_; }
  uint64_t last_calibration_ns() const { return last_cal_ns_; }
  uint8_t enable_shadow() const { return enable_; }
  uint8_t pers_shadow() const { return pers_; }
  uint8_t ppers() const { return kPpers.Get(pers_); }
  uint8_t apers() const { return kApers.Get(pers_); }
  uint64_t itime_ns() const { return itime_ns_; }
  uint64_t pending_itime_ns() const { return itime_delay_.pending_ns(); }
  uint32_t astep_state() const { return itime_delay_.state(); }
  uint32_t current_sync_delay_ns() const { return current_sync_ns_; }
  uint32_t configured_sync_delay_ns() const { return configured_sync_ns_; }
  uint16_t sync_delay_reg() const { return sync_reg_; }
  uint32_t rotation_mode() const { return rotation_mode_; }
  uint8_t vsync_freq() const { return vsync_freq_; }
  uint8_t burst_delay_shadow() const { return burst_shadow_; }
  uint8_t max_gain() const { return max_gain_; }
  const uint8_t* gain_shadow() const { return gains_; }
  bool high_ir() const { return high_ir_; }
  float last_lux() const { return last_lux_; }
  uint8_t prox_clients() const { return prox_clients_; }
  uint8_t als_clients() const { return als_clients_; }
  bool internal_client() const { return internal_client_; }
  OrvLightFacCalValidity validity() const override { return validity_; }
  int64_t als_min_delay_ns() const { return als_min_delay_ns_; }
  int64_t prox_min_delay_ns() const { return prox_min_delay_ns_; }
  float vcsel_ma() const { return vcsel_ma_; }
  float dist_overwrite() const { return dist_overwrite_; }
  uint8_t force_high_ir() const { return force_high_ir_; }
  uint32_t anti_aliasing() const { return anti_aliasing_; }
  uint32_t is_fac_cal() const { return is_fac_cal_; }
  uint32_t interlacing() const { return interlacing_; }
  uint32_t debug_enable() const { return debug_enable_; }
  // The stored ratio of `channel` at gain code `code` (6 to 11).
  float gain_ratio(size_t channel, uint8_t code) const { return ratio_[channel][code - 6]; }
  uint8_t interlace_phase() const { return phase_; }
  uint32_t stat(size_t column) const;

  // ---- Pieces the tests drive directly, on the context ----
  ProxState GetNextProximityState(const RawProxData& raw, float corrected0);
  uint8_t GetIdealModGain(uint32_t count, uint8_t gain_code, uint8_t channel);
  uint32_t GetSaturation() const { return SaturationFor(itime_ns_); }
  bool ChipHealthCheck();
  static uint32_t MapProxStateToPavo(ProxState state);

 protected:
  OrvErr PublishSensors() override;
  OrvErr PublishRecords() override;
  void Unpublish() override;
  void StopOnContext() override;

 private:
  friend class Sensor;

  // ---- Chip frame ----
  OrvErr Configure();
  OrvErr Enable();
  // One engine's ENABLE bit on or off (with PON), then PON cycled where the chip disagrees; the
  // caller logs a failure.
  OrvErr SwitchEngine(uint8_t bit, bool on, bool cycle);
  OrvErr EnableLight(bool cycle);
  OrvErr DisableLight(bool cycle);
  OrvErr PauseLight() override { return DisableLight(true); }
  OrvErr ResumeLight() override { return EnableLight(true); }
  OrvErr EnableProximity(bool cycle);
  OrvErr DisableProximity(bool cycle);
  void PollTemperature(uint64_t now_ns);
  bool AnyClient() const { return prox_clients_ != 0 || als_clients_ != 0 || internal_client_; }
  bool LightClients() const { return als_clients_ != 0 || internal_client_; }
  void CancelTimers();

  // ---- Ambient light ----
  OrvErr InitLight();
  void OnLightInterrupt(uint64_t now_ns);
  float GainRatio(uint8_t channel, uint8_t code) const;
  bool AutoGain(const RawAlsData& raw);
  OrvErr UpdateAlsIntegrationTime();
  OrvErr ApplyIntegrationTime(uint64_t t_ns);
  void UpdateAlsMaxGain();
  OrvErr UpdateLightSampling(bool force_every_cycle);
  void FilterLuxSample(Sample* sample);
  void ResetMovingAverage() { lux_filter_.Reset(); }

  // ---- Proximity ----
  OrvErr InitProximity();
  void OnProximityInterrupt(uint64_t now_ns);
  ProxState SetProximityState(ProxState state, const ProxThresholds& thr);
  void GetProximityThresholds(ProxThresholds* thr);
  uint16_t ThresholdToRegVal(float threshold, uint8_t diode);
  void UpdateProximityThresholds(const ProxThresholds& thr);
  void UpdateProximityThresholds();
  void LogProxStateChange(ProxState next);
  void SetPpers(uint8_t value);
  // PPERS written with the proximity engine off (left off); a failure is logged.
  OrvErr WritePpersDisabled(uint8_t value);
  OrvErr UpdateProximitySampling();
  bool ProxShouldRunInContinuousMode() const;
  OrvErr SetProxMode(ProxMode mode);
  OrvErr UpdateProxModeByDisplayMode();
  float Offset(uint8_t diode) const;
  float GetCurrentBaseline(uint8_t diode) const { return params_[baseline_mode_].baseline[diode] + Offset(diode); }
  void ReportPavoProxEvent(uint32_t reason, float pdata0, float pdata1, float baseline0, float baseline1);
  void GeneratePavoEventForDisplayStateChange();
  void CheckForProxFlipping();
  void ReportProx(const Sample& sample);
  // Whether this cycle hands `type` its sample; the sensors it hands, as 1 << SensorType.
  bool Hands(SensorType type) const;
  uint32_t HandedNow() const { return hand_to_ == kEverySensor ? UINT32_MAX : 1u << hand_to_; }
  // The fusion sensor's sample of this cycle, where it is handed one.
  void SendFusion();
  bool ProxClientContinuous() const;

  // ---- Baselines ----
  bool CalibrateBaseline(const RawProxData& raw);
  void StopBaselineCalibration();
  void EnableBaselineCalibration();
  bool IsLightEnvValidForBaselining() const;
  void DecideBaselineCalibration(uint64_t now_ns);
  void QuickBaseline();
  // Whether a new diode-0 baseline is a drop of 20 % or more against the previous one.
  bool TooLow(float new_baseline) const;

  // ---- Front end ----
  OrvErr CalibratePoffset();
  void OnPoffsetCalibrated();
  void OnCalibrationInterrupt(RegVal1 calibstat);
  OrvErr ClearPoffset();
  OrvErr SetHxtalk();
  OrvErr WriteProxGains();

  // ---- Health ----
  bool CheckRecoverReg1(const char* name, uint8_t reg, RegVal1 expected, uint32_t* counter);
  void CyclePon();
  void CyclePonIfNeeded();

  // ---- Display ----
  OrvErr DisplayInfoUpdated();
  OrvErr UpdateVsyncFreq();
  void ChooseRotationMode(bool stop_now);
  void UpdateSyncDelayMode() { ChooseRotationMode(false); }
  OrvErr WriteSyncDelay(int64_t ns);
  OrvErr UpdateSyncDelay();
  OrvErr RotateSyncDelay();
  OrvErr UpdateBurstDelay();
  bool DoInterlace() const;
  bool DisplayActive() const { return disp_.status != 0 && disp_.status != 2; }
  void LightCycleDone(bool keep_als);
  void ProxCycleDone();

  // ---- Registry ----
  OrvErr InitRegistry() override;
  // The sync delays: a high-speed one read is the configured one, a normal-speed one too at 60 Hz.
  OrvErr ReadDelays(const OrvRegistryNode* node) override;
  // The panel's proximity parameters, its gain boost and high-IR threshold, and its ratios.
  OrvErr ReadPanelProx(const OrvLightPanelNode& panel) override;
  OrvErr ReadPanelLight(const OrvRegistryNode* als) override;
  OrvErr ReadRatios(const OrvRegistryNode* node) override;
  OrvErr ReadDisplayNode();
  OrvErr InitRegistryProximity();
  OrvErr InitRegistryAmbientLight();
  OrvErr ReadAmbientLightGainRatioFromRegistry(const OrvRegistryNode* node, bool only_present);
  OrvErr ParseProximityConfig(const OrvRegistryNode* node, bool required);
  OrvErr ReadProxTables(const OrvRegistryNode* node, bool required);
  OrvErr CheckForFacCalDataValidity();
  OrvErr InitRegistryProximityFacCal();
  void OnDeviceNodeChange(OrvRegistryEvent* event) override;
  void OnFacCalNodeChange(OrvRegistryEvent* event) override;
  // Each applies a change of one property through its table of live properties.
  bool ApplyLightProp(OrvLightPropChange* change) override;
  // The override (255: none) at most the largest code, on all three gain bytes.
  void EndGainOverride() override { gain_override_ = 255; }
  uint8_t SetGainOverride(uint8_t value) override;
  OrvErr WriteGainOverride(uint8_t code) override;
  // One of the gain ratios the chip keeps.
  void OnOtherLightProp(OrvLightPropChange* change) override;
  void OnRegistryEventProximity(const OrvRegistryNode* node, const char* name, bool from_fac_cal);
  void OnRegistryEventDevice(const OrvRegistryNode* node, const char* name);
  bool FacCalHas(const char* child, const char* prop) const;

  // ---- Sensors and listeners ----
  OrvDeviceSensor<AmbientLightSensor> als_;
  OrvDeviceSensor<AmbientLightRawSensor> raw_;
  OrvDeviceSensor<ProximitySensor> prox_;
  OrvDeviceSensor<AlspFusionInfoSensor> fusion_;
  OrvDeviceSensor<TemperatureSensor> temp_;
  // The power manager's state events, on the driver's worker: a call posted before the stop finds
  // the device gone and does nothing.
  class PowerLink : public OrvRefCounted {
   public:
    explicit PowerLink(Device* device) : device_(device) {}
    static void OnEvent(void* link, OrvEvent* event);
    void Cut() { device_ = nullptr; }

   private:
    Device* device_;
  };
  refcount::reffed_ptr<OrvEventType> power_type_;
  refcount::reffed_ptr<PowerLink> power_link_;
  OrvEventListener* power_listener_ = nullptr;
  OrvAmsItimeDelay itime_delay_{{}};
  refcount::reffed_ptr<OrvTimer> poffset_timer_;
  StatRecord stat_{};
  refcount::reffed_ptr<OrvStatRow> stat_row_;
  bool dump_registered_ = false;

  // ---- Frame state ----
  bool configured_ = false;
  bool polled_ = true;
  // The only sensor handed this cycle's samples (a polled sensor's tick); kEverySensor otherwise.
  static constexpr uint32_t kEverySensor = UINT32_MAX;
  uint32_t hand_to_ = kEverySensor;
  // The last reading of each engine, for a polled sensor whose tick finds it fresh.
  struct Reading {
    bool read = false;
    uint64_t read_ns = 0;
    bool valid = false;
    // The sensors (1 << SensorType) handed it already: a sample twice is one the framework drops.
    uint32_t handed = 0;
    Sample sample{};
    Sample raw{};
  };
  Reading light_reading_;
  Reading prox_reading_;
  uint8_t intenab_ = 0;
  uint8_t ptime_ = 0;
  uint8_t trigger_mode_ = 0;
  uint8_t pcfg1_ = 0;
  uint8_t pcfg7_ = 0;
  uint8_t cfg8_ = 0x80;
  uint8_t meas_mode0_ = 0;
  uint8_t status_reg_ = 0;
  bool internal_client_ = false;
  bool light_running_ = false;
  bool first_als_pending_ = false;
  uint64_t light_start_ns_ = 0;
  uint64_t ap_suspend_ns_ = 0;
  uint64_t ap_on_ns_ = 0;

  // ---- Ambient-light state ----
  float ratio_[4][6];
  uint8_t new_gain_ratio_ = 0;
  uint8_t max_gain_ = 12;
  uint8_t gain_override_ = 255;
  int32_t boost_[5] = {-1, 0, 0, 0, 0};
  float high_ir_threshold_ = 6.5f;
  uint8_t force_high_ir_ = 0;
  float max_lux_ = 0;
  uint64_t itime_ns_ = 0;
  float itime_override_us_ = -1.0f;
  uint16_t astep_ = 0;
  float last_lux_ = 0;
  float last_ir_ = 0;
  bool high_ir_ = false;
  float hir_lux_ = 0;
  float hir_clear_ = 0;
  float hir_wide_ = 0;
  LuxFilter lux_filter_;
  alsp_utils::BrightnessTable table_;
  float near00_lux_ = 0;
  Sample last_sample_{};
  bool last_sample_valid_ = false;
  uint64_t max_sample_age_ms_ = 500;

  // ---- Proximity state ----
  ProxState state_ = kUnknown;
  ProxState prev_state_ = kUnknown;
  ProxMode mode_ = kNormal;
  uint8_t baseline_mode_ = kNormal;
  bool forced_mode_ = false;
  uint8_t high_power_only_ = 0;
  ProxParams params_[2];
  float hp_offset_[2] = {};
  uint16_t pd_far_[2] = {};
  uint16_t pd_near_[2] = {};
  uint16_t near00_far_ = 15;
  uint16_t baseline_cap_ = 800;
  uint16_t pulse_count_ = 0;
  float vcsel_ma_ = -1.0f;
  uint8_t hxtalk_ = 0;
  float min_lux_false_near_ = 80.0f;
  float dist_overwrite_ = -1.0f;
  uint8_t flip_threshold_ = 10;
  uint8_t auto_baseline_ = 0;
  uint8_t neg_count_[2] = {};
  float neg_buf_[2][8] = {};
  uint64_t last_cal_ns_ = 0;
  bool first_near_skipped_ = false;
  bool near_at_high_lux_ = false;
  uint8_t flips_ = 0;
  bool flip_armed_ = true;
  ProxThresholds thr_shadow_ = {};
  bool poffset_in_progress_ = false;
  float max_ir_baselining_ = 1.0f;
  float max_lux_baselining_ = 500.0f;
  float lowest_ratio_ = 0.75f;
  float raw_pdata_[2] = {-1.0f, -1.0f};
  char history_[30] = {};

  // ---- Baseline calibration ----
  bool cal_active_ = false;
  uint8_t cal_count_ = 0;
  uint8_t cal_per_cycle_ = 4;
  uint8_t cal_index_ = 0;
  uint8_t cal_cycles_ = 4;
  float cal_buf_[2][30] = {};

  // ---- Display state ----
  // The display's information, as its events give it (its own device-node properties are kept
  // below, with the registry's).
  OrvAmsDisplay disp_;
  bool disp_received_ = false;
  uint8_t vsync_freq_ = 30;
  uint8_t vsync_override_ = 0;
  uint32_t configured_sync_ns_ = 0;
  uint32_t current_sync_ns_ = 0;
  OrvLightDelayPair sync_pair_;
  uint16_t sync_reg_ = 0;
  uint32_t anti_aliasing_ = 0;
  uint32_t rotation_mode_ = 0;
  bool skip_next_als_ = false;
  uint8_t te2_alignment_ = 0;
  int64_t sync_adjust_ns_ = 0;
  uint16_t burst_aod_ = 0xFFFF;
  uint16_t burst_30_ = 0xFFFF;
  uint16_t burst_30_2_ = 0xFFFF;
  uint16_t burst_60_2_ = 0xFFFF;
  uint16_t burst_90_ = 0xFFFF;
  BurstDelayByLumaTable luma_60_;
  BurstDelayByLumaTable luma_120_;
  int16_t delay_override_ = -1;
  int32_t burst_correction_ = 0;
  uint8_t burst_shadow_ = 0;
  bool burst_update_pending_ = false;
  uint32_t interlacing_ = 1;
  uint8_t phase_ = 0;

  // ---- Registry state ----
  uint32_t is_fac_cal_ = 0;
  uint32_t start_als_on_ap_power_on_ = 0;
  uint32_t debug_enable_ = 0;
  uint8_t trigger_override_ = 255;
  uint8_t panel_max_rr_ = 120;
  int64_t als_min_delay_ns_ = 0;
  int64_t prox_min_delay_ns_ = 0;
  OrvRegistryPropValue panel_name_;
  // Guards serial_: the context reads the factory serial when the factory data come, while the
  // dump reads both serials on the statistics reader's thread.
  mutable OrvMutex serial_mutex_;
  OrvLightSerialCheck serial_ ORV_GUARDED_BY(serial_mutex_);
  OrvLightFacCalValidity validity_ = OrvLightFacCalValidity::kUnset;
  int32_t fac_panel_type_ = -1;
};

inline constexpr char kStatName[] = "tmd3719_stats";
inline constexpr char kDumpName[] = "tmd3719_dump";
extern const OrvStatColDesc kStatColList[17];
extern const OrvStatRecDesc kStatRecDesc;

ORV_AMS_ALSP_DRIVER(kDriver, DeviceController, DeviceMgr, Device, "TMD3719", "/dev/tmd3719", "polling.", kStatName,
                    &kStatRecDesc);

}  // namespace orv::tmd3719
