// The TCS3701 light-and-proximity driver: one Tcs3701Device per child of "/dev/tcs3701" whose chip
// on its I2C bus answers the ID 0x18, publishing ambient light (type 9), raw ambient light (type 54)
// and, unless "disable_prox" is set, proximity (type 3). The chip sits behind the display: its
// light measurement starts on the display's tearing signal (trigger mode) after an ALS delay, and
// its integration time follows the display brightness. Lux comes from the four colour channels
// with an exponent gain chosen per reading; proximity is a near/far decision on PDATA with
// hysteresis, after a proximity offset calibration run by the chip.
//
// The chip has no line here: each started sensor polls it on its own sample timer (so with both
// light sensors started the chip is read once per period of each). With an "intr_id" that a
// platform delivers, the line's edges read STATUS and dispatch in place of the timers.
//
// Configuration comes from the device node, its "als" and "prox" children, the display's panel node
// ("/dev/display_info/<display_id>") and the factory-calibration mirror
// "/fac_cal/dev/tcs3701/<n>", whose data count only while the panel's serial check finds them
// valid; it follows their live changes. No statistics table and no text dump.
//
// Everything runs on the driver's own context, one item at a time: the sensors' requests and
// polls, the line's work, the display and registry listeners, the delayed integration-time change
// and the calibration timeout. The probe and the teardown run where the device manager runs them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_timer.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/light/orv_alsp_utils.h"
#include "drivers/light/orv_ams_alsp_engine.h"
#include "drivers/light/orv_light_frame.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

class Tcs3701Device;

// One register byte and its encodings (pure).
struct Tcs3701RegValue {
  uint8_t value = 0;

  // AGAIN code for a gain of 2^e: min(e, 11) + 1; a negative e gives 0.
  static Tcs3701RegValue FromAgainExponent(int8_t e);
  // The gain exponent of the AGAIN code in bits 0-4: min(code, 12) - 1.
  int8_t ToAgainExponent() const;
  // 2^ToAgainExponent().
  float ToAgainFactor() const;
  // WTIME: the ASTEP formula in its units of 2.7778 ms (the register takes the low byte).
  static Tcs3701RegValue WtimeUsToReg(uint32_t us);
  // PCFG2 for a VCSEL current (4 to 258 mA in 2 mA steps); with `halved`, an odd current up to
  // 129 mA is written as twice its value and `*halved` set (the PCFG4 halving bit).
  static Tcs3701RegValue FromPldrive0Ma(uint16_t ma, bool* halved);
  // The pulse-count code: 0 for 0, else min(n, 64) - 1.
  static Tcs3701RegValue FromPpulseCount(uint8_t n);
  // The pulse-length code (0 to 3) and `*long_pulse` for lengths above 63 us.
  static Tcs3701RegValue FromPpulseUs(uint16_t us, bool* long_pulse);
};

// The encodings of the 16-bit registers (pure).
struct Tcs3701WideRegValue {
  static constexpr uint32_t kMinStepNs = 2'778;
  static constexpr uint32_t kMaxNs = 182'044'448;

  // Steps of 2,777.7778 ns minus one: 0 below 2,778 ns, at most 65535 (from 182,044,448 ns on).
  static uint16_t AstepNsToReg(uint32_t ns);
};

// What the device hands a sensor.
using Tcs3701Sample = OrvAmsSample<13>;

// The slots of a light sample (the ambient light's and the raw light's).
enum Tcs3701LightSlot : size_t {
  kTcs3701Lux,
  // The four channel counts: clear, red, green, blue.
  kTcs3701Clear,
  kTcs3701Red,
  kTcs3701Green,
  kTcs3701Blue,
  // The wideband channel's count.
  kTcs3701Wide,
  kTcs3701GainExponent,
  kTcs3701ItimeNs,
  kTcs3701Brightness,
  kTcs3701Luma,
  kTcs3701Leakage,
  // The slow average of the lux filter (0 with the display off).
  kTcs3701SlowLux,
  kTcs3701DisplayStatus,
  kTcs3701LightSlots
};
static_assert(kTcs3701LightSlots == Tcs3701Sample::kValues, "a light sample fills every slot");

// The slots of a proximity sample that the driver fills.
enum Tcs3701ProxSlot : size_t { kTcs3701Distance, kTcs3701Pdata, kTcs3701Poffset };

// The four channel counts of a reading.
struct Tcs3701AlsColorRawSample {
  uint16_t clear;
  uint16_t red;
  uint16_t green;
  uint16_t blue;
};

// The lux moving average over up to 255 readings: a fast and a slow window, and while the display
// is always-on the always-on variants. Windows are validated as they are set: each at least 1 and
// none above the slow one, which is at most 255. The light utilities' lux filter in the chip's
// shape; pure values, on the device's context.
class Tcs3701LuxFilter {
 public:
  // The four windows as configured, limited; whether any had to be.
  bool SetWindows(uint8_t fast, uint8_t slow, uint8_t aod_fast, uint8_t aod_slow) {
    return filter_.SetWindows(fast, slow, aod_fast, aod_slow);
  }
  void Reset() { filter_.Reset(); }
  // Adds `*lux`; it becomes the fast average and `*slow` the slow one (the always-on ones while
  // `status` is 2).
  void Filter(float* lux, float* slow, uint8_t status);

  uint8_t fast() const { return filter_.fast_filter_size; }
  uint8_t slow() const { return filter_.slow_filter_size; }
  uint8_t aod_fast() const { return filter_.aod_fast_filter_size; }
  uint8_t aod_slow() const { return filter_.aod_slow_filter_size; }

 private:
  static void Limit(const uint8_t (&asked)[4], uint8_t (&out)[4]);
  static constexpr alsp_utils::LuxFilterShape kShape{alsp_utils::LuxFilter::kMaxRing,
                                                     alsp_utils::LuxSumOrder::kDropThenAdd, false, true, &Limit};

  alsp_utils::LuxFilter filter_{.shape = kShape, .fast_filter_size = 1, .slow_filter_size = 1,
                                .aod_fast_filter_size = 1, .aod_slow_filter_size = 1};
};

// Reports a lux change beyond 5 lux with the display off, else beyond 7.5 % of the last one (at
// least 0.5 lux) in both the lux and the slow lux, and a fall to 0. On its sensor's sampling worker,
// as every reporter.
class Tcs3701OnChangeLuxSampleReporter : public OrvOnChangeSampleReporter {
 public:
  static constexpr float kMinLuxDelta = 0.5f;
  bool IsChangeEvent(const float* values, int count) override;
};

// The on-change test on the first value alone. As above.
class Tcs3701OnChangeScalarSampleReporter : public OrvOnChangeSampleReporter {
 public:
  bool IsChangeEvent(const float* values, int count) override;
};

// One of the device's three sensors; its requests, polls and samples run on the driver's context.
class Tcs3701Sensor : public OrvChipSensor<Tcs3701Device> {
 public:
  // The framework's arbitration; then, while enabled, the device follows the new reporting mode.
  OrvErr UpdateSampling() override;
  void OnSample(const Tcs3701Sample& sample);
  uint32_t sensor_kind() const { return kind_; }

 protected:
  explicit Tcs3701Sensor(uint32_t kind);
  // A running sensor keeps the chip as it runs; its timer moves to the new period at once.
  PeriodChange period_change() const override { return PeriodChange::kLive; }
  OrvErr PowerUp(Tcs3701Device& device) override;
  OrvErr PowerDown(Tcs3701Device& device) override;
  void Sample(Tcs3701Device& device, uint64_t time_ns) override;
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;

  const uint32_t kind_;
};

class Tcs3701AmbientLightSensor : public Tcs3701Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAmbientLight;
  Tcs3701AmbientLightSensor();
  uint64_t GetDataVectorSize() const override { return Tcs3701Sample::kValues; }
};

class Tcs3701AmbientLightRawSensor : public Tcs3701Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAmbientLightRaw;
  Tcs3701AmbientLightRawSensor();
  uint64_t GetDataVectorSize() const override { return Tcs3701Sample::kValues; }
};

class Tcs3701ProximitySensor : public Tcs3701Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeProximity;
  Tcs3701ProximitySensor();
  uint64_t GetDataVectorSize() const override { return 3; }
};

// Identify and Publish on the device manager's worker (the probe), everything else on the driver's
// context, one item at a time: it takes no lock.
class Tcs3701Device : public OrvAmsAlspEngine {
 public:
  Tcs3701Device();

  enum SensorType : uint32_t { kProximity = 0, kAmbientLight = 1, kAmbientLightRaw = 2 };
  enum ProxState : uint32_t { kProxUnknown = 0, kProxNear = 1, kProxFar = 2 };
  enum DelayMode : uint32_t { kDelayNone = 0, kDelayRotating = 1, kDelayResetPending = 2 };
  static constexpr uint32_t kAstepIdle = OrvAmsItimeDelay::kIdle;
  static constexpr uint32_t kAstepPending = OrvAmsItimeDelay::kPending;

  // ---- Registers and their fields ----
  static constexpr uint8_t kRegCfg15 = 0x40;
  static constexpr uint8_t kRegAlsDelay = 0x41;
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegWtime = 0x83;
  static constexpr uint8_t kRegAilt = 0x84;
  static constexpr uint8_t kRegPthresholds = 0x88;
  static constexpr uint8_t kRegId = 0x92;
  static constexpr uint8_t kRegStatus = 0x93;
  static constexpr uint8_t kRegAdata = 0x95;
  static constexpr uint8_t kRegPdata = 0xA1;
  static constexpr uint8_t kRegOverTemp = 0xA7;
  static constexpr uint8_t kRegCfg0 = 0xA9;
  static constexpr uint8_t kRegCfg1 = 0xAA;
  static constexpr uint8_t kRegIdac = 0xAB;
  static constexpr uint8_t kRegCfg3 = 0xAC;
  static constexpr uint8_t kRegSyncPolarity = 0xAE;
  static constexpr uint8_t kRegCfg8 = 0xB1;
  static constexpr uint8_t kRegCfg14 = 0xB7;
  static constexpr uint8_t kRegPcfg4 = 0xBB;
  static constexpr uint8_t kRegPers = 0xBD;
  static constexpr uint8_t kRegGpio = 0xBE;
  static constexpr uint8_t kRegPoffset = 0xC7;
  static constexpr uint8_t kRegAstep = 0xCA;
  static constexpr uint8_t kRegCalib = 0xEA;
  static constexpr uint8_t kRegCalibCfg2 = 0xED;
  static constexpr uint8_t kRegCalibStat = 0xEE;
  static constexpr uint8_t kRegIntEnable = 0xF9;

  static constexpr uint8_t kId = 0x18;
  static constexpr uint8_t kPon = 0x01;
  static constexpr uint8_t kAen = 0x02;
  static constexpr uint8_t kPen = 0x04;
  // STATUS: the calibration, light and proximity interrupts.
  static constexpr uint8_t kStatusCalib = 0x02;
  static constexpr uint8_t kStatusAls = 0x08;
  static constexpr uint8_t kStatusProx = 0x30;
  // CFG1's light gain code; PERS's light and proximity persistence.
  static constexpr OrvRegField kAgain{kRegCfg1, 0x1F};
  static constexpr OrvRegField kApers{kRegPers, 0x0F};
  static constexpr OrvRegField kPpers{kRegPers, 0xF0};
  // The proximity front end: CFG14's long-pulse bit, PCFG1's high-crosstalk bit, PCFG2's VCSEL
  // drive, PCFG4's gain and halved drive, PCFG5's pulse count and length.
  static constexpr OrvRegField kCfg14LongPulse{kRegCfg14, 0x80};
  static constexpr OrvRegField kPcfg1Hxtalk{kRegCfg14 + 1u, 0x80};
  static constexpr OrvRegField kPldrive{kRegCfg14 + 2u, 0x7F};
  static constexpr OrvRegField kPgain{kRegPcfg4, 0x03};
  static constexpr OrvRegField kPldriveHalved{kRegPcfg4, 0x08};
  static constexpr OrvRegField kPpulse{kRegPcfg4 + 1u, 0x3F};
  static constexpr OrvRegField kPpulseLen{kRegPcfg4 + 1u, 0xC0};
  // CFG3 as the proximity runs it, with its high-crosstalk bit; CALIBCFG2 for the offset
  // calibration.
  static constexpr uint8_t kCfg3Base = 0x0C;
  static constexpr OrvRegField kCfg3Hxtalk{kRegCfg3, 0x20};
  static constexpr uint8_t kCalibCfg2Value = 0x40;
  static constexpr uint64_t kCalibTimeoutNs = 100'000'000;
  // The chip's start: STATUS, the over-temperature bit and CALIBSTAT cleared, the IDAC off, the
  // bit the sync polarity register gains, the GPIO's set-up and the interrupts the line carries.
  static constexpr uint8_t kStatusClearAll = 0xFF;
  static constexpr uint8_t kOverTempClear = 0x20;
  static constexpr uint8_t kCalibStatClear = 0x07;
  static constexpr uint8_t kIdacOff = 0x80;
  static constexpr uint8_t kSyncPolaritySet = 0x40;
  static constexpr uint8_t kGpioValue = 0x06;
  static constexpr uint8_t kIntEnableValue = 0x3A;
  // Trigger mode: CFG0's value when it goes on and CFG15's on and off. The light's CFG8.
  static constexpr uint8_t kCfg0Trigger = 0x10;
  static constexpr uint8_t kCfg15Trigger = 0x01;
  static constexpr uint8_t kCfg15Off = 0x00;
  static constexpr uint8_t kCfg8Value = 0x82;

  // The line's work (OrvChipDevice's entry), on the context.
  using OrvChipDevice::OnInterrupt;
  void InterruptTask(uint64_t time_ns) override { OnInterrupt(time_ns); }
  void OnInterrupt(uint64_t now_ns);
  void Poll(uint32_t type, uint64_t now_ns);
  // A sensor's sample timer: its engine is read once a period (a reading younger than half the
  // sensor's `period_ns` serves again), and only this sensor is handed a sample, so each sensor
  // keeps its own rate.
  void PollFor(uint32_t type, uint64_t now_ns, int64_t period_ns);

  // Client counting, from the sensors' starts, stops and reconfigurations.
  OrvErr OnStartSampling(uint32_t type);
  OrvErr OnStopSampling(uint32_t type);
  OrvErr UpdateSampling(uint32_t type);

  OrvErr ProcessDisplayInfo(const OrvDispInfoContent& content) override;
  OrvErr DisplayInfoUpdated();

  // ---- Light ----
  float CalculateLux(const Tcs3701AlsColorRawSample& counts) const;
  // Whether the gain was rewritten.
  bool UpdateLightGain(const float counts[4]);
  static Tcs3701RegValue GetIdealLightGain(uint32_t saturation, Tcs3701RegValue again, uint16_t count,
                                           uint8_t max_exponent);
  OrvErr UpdateAlsIntegrationTime();
  static void OnDelayedAstepChangeTimer(void* ctx);
  void OnDelayedAstepChangeTimer();
  // The delay `d0` adjusted to the integration time and the display.
  int32_t AdjustedAlsDelay(uint32_t d0) const;

  // ---- Proximity ----
  ProxState GetNextProximityState(uint16_t pdata) const;
  static void OnCalibrationTimeout(void* ctx);
  void OnCalibrationTimeout();

  // What the tests read, on the context.
  uint32_t enabled_mask() const { return enabled_mask_; }
  uint8_t enable_shadow() const { return enable_; }
  bool calibrating() const { return calibrating_ != 0; }
  uint16_t poffset() const { return poffset_; }
  uint16_t near_threshold() const { return near_; }
  uint16_t far_threshold() const { return far_; }
  uint32_t integration_ns() const { return itime_ns_; }
  uint32_t astep_state() const { return itime_delay_.state(); }
  uint32_t delay_mode() const { return delay_mode_; }
  bool anti_aliasing() const { return anti_aliasing_ != 0; }
  uint32_t current_delay_ns() const { return current_delay_ns_; }
  OrvLightFacCalValidity validity() const { return validity_; }
  float lux_scale() const { return lux_scale_; }
  // The ratio of `channel` at gain exponent `gain` (8 to 10).
  float gain_ratio(size_t channel, int gain) const { return gain_ratio_[channel][gain - 8]; }
  int8_t gain_override() const { return gain_override_; }
  float astep_override_us() const { return astep_override_us_; }
  uint8_t max_gain_exponent() const { return max_gain_; }
  const Tcs3701LuxFilter& lux_filter() const { return filter_; }
  uint32_t priority() const { return priority_; }
  bool hxtalk() const { return hxtalk_ != 0; }

 protected:
  OrvErr PublishSensors() override;
  void Unpublish() override;
  void StopOnContext() override;

 private:
  friend class Tcs3701Sensor;

  // ---- Chip frame ----
  OrvErr WriteEnable(uint8_t value);
  OrvErr Enable();
  OrvErr Disable();
  OrvErr EnableLight();
  OrvErr DisableLight(bool cycle);
  OrvErr PauseLight() override { return DisableLight(true); }
  OrvErr EnableProximity();
  OrvErr DisableProximity(bool cycle);
  void CyclePonIfNeeded();
  void EnableTriggerMode();
  void DisableTriggerMode();
  void ChooseTriggerMode();
  Tcs3701Sensor* SensorOf(uint32_t type) const;
  // Hands `sample` to the sensor of `type` while a client started it (and the cycle is that
  // sensor's, where a polled sensor's tick runs it), and keeps it for a tick that finds it fresh.
  void Hand(uint32_t type, const Tcs3701Sample& sample);
  bool DisplayLit() const { return status_ != 0 && status_ != 2; }

  // ---- Light ----
  OrvErr InitLight();
  void OnLightInterrupt(uint64_t now_ns);
  void UpdateLightThresholds(uint16_t clear);
  OrvErr UpdateLightSampling(bool unsettled);
  void UpdateAlsMaxGain();
  void UpdateAlsDelayMode();
  OrvErr RotateAlsDelay();
  OrvErr UpdateAlsDelay();
  OrvErr WriteAlsDelay(int32_t ns);
  uint32_t Saturation() const { return static_cast<uint32_t>(astep_) + 1; }
  uint32_t EmPeriodNs() const { return em_cycles_ != 0 ? 16'666'666u / em_cycles_ : 0; }

  // ---- Proximity ----
  OrvErr InitProximity();
  void OnProximityInterrupt(uint64_t now_ns);
  OrvErr UpdateProximitySampling();
  OrvErr CalibrateProximity();
  void OnCalibrationFinished();
  void OnCalibrationInterrupt(uint8_t calibstat);
  // The proximity's last stop ends a running calibration; the light, where it runs, goes on.
  void CancelCalibration();
  // The calibration's state and timer cleared, and CALIB back to 0.
  void EndCalibration();
  void ReenableActiveSensors();
  void CancelCalibTimer();

  // ---- Registry ----
  OrvErr InitRegistry() override;
  OrvErr InitRegistryAmbientLight();
  OrvErr InitRegistryProximity();
  OrvErr InitRegistryAmbientLightFacCal();
  OrvErr InitRegistryProximityFacCal();
  OrvErr UpdateFacCalRegNode();
  OrvErr CheckForFacCalDataValidity();
  // The factory node's child `name` (kOrvErrNotFound without the node or the child).
  OrvErr FacCalChild(const char* name, refcount::reffed_ptr<OrvRegistryNode>* out) const;
  void SetFilterWindows(uint8_t fast, uint8_t slow, uint8_t aod_fast, uint8_t aod_slow);
  void OnDeviceNodeChange(OrvRegistryEvent* event) override;
  void OnFacCalNodeChange(OrvRegistryEvent* event) override;
  void OnRegistryEventLight(OrvRegistryEvent* event, bool from_fac_cal);
  void OnRegistryEventProximity(OrvRegistryEvent* event, bool from_fac_cal);
  void OnRegistryEventDevice(OrvRegistryEvent* event);

  // ---- Frame state ----
  OrvDeviceSensor<Tcs3701AmbientLightSensor> als_;
  OrvDeviceSensor<Tcs3701AmbientLightRawSensor> raw_;
  OrvDeviceSensor<Tcs3701ProximitySensor> prox_;
  uint32_t enabled_mask_ = 0;
  // The only sensor handed this cycle's samples (a polled sensor's tick); kEverySensor otherwise.
  static constexpr uint32_t kEverySensor = UINT32_MAX;
  uint32_t hand_to_ = kEverySensor;
  // Each engine's last reading (light, proximity) and each sensor's last sample of it.
  struct Reading {
    bool read = false;
    uint64_t read_ns = 0;
  };
  Reading light_reading_;
  Reading prox_reading_;
  Tcs3701Sample last_[3] = {};
  bool has_last_[3] = {};
  // The sensor was handed its last sample already: a sample twice is one the framework drops.
  bool handed_[3] = {};
  uint8_t calibrating_ = 0;
  uint16_t brightness_ = 0;
  uint8_t refresh_rate_ = 0;
  uint8_t status_ = 0;
  float leakage_ = 0;
  float luma_ = 0;
  uint8_t display_id_ = 0;
  int8_t trigger_override_ = -1;
  // Shadows.
  uint8_t cfg1_ = 0x09;
  uint8_t sync_polarity_ = 0x00;
  uint8_t cfg14_ = 0x00;
  uint8_t pcfg5_ = 0x4F;
  uint8_t pers_ = 0x00;
  uint16_t ailt_ = 0;
  uint16_t aiht_ = 0;
  uint16_t astep_ = 999;

  // ---- Light state ----
  uint32_t itime_ns_ = 200'000;
  int8_t gain_override_ = -1;
  uint8_t max_gain_ = 11;
  int32_t itime_brightness_[5] = {29, 123, 205, 287, 2047};
  int32_t itime_table_[5] = {2'291'670, 1'741'670, 1'188'890, 636'110, 266'670};
  int32_t max_gain_table_[5] = {11, 11, 11, 11, 9};
  float astep_override_us_ = -1;
  float lux_scale_ = -1;
  float lux_overwrite_ = -1;
  // Per channel (clear, red, green, blue) the response at gain exponents 8, 9 and 10 to that at 11.
  float gain_ratio_[4][3] = {{8, 4, 2}, {8, 4, 2}, {8, 4, 2}, {8, 4, 2}};
  Tcs3701LuxFilter filter_;
  uint32_t als_delay_ns_ = 0;
  uint32_t current_delay_ns_ = 0;
  int64_t delay_adjust_ns_ = 0;
  uint8_t te2_alignment_ = 0;
  uint8_t em_cycles_ = 6;
  uint8_t rotation_step_ = 1;
  uint32_t anti_aliasing_ = 0;
  uint32_t delay_mode_ = kDelayNone;
  uint8_t skip_next_ = 0;
  // An increase waits 200 ms.
  OrvAmsItimeDelay itime_delay_{{.restart_same_target = true, .keep_at_current = true, .heap = kOrvHeapLowPower}};

  // ---- Proximity state ----
  uint32_t prox_state_ = kProxUnknown;
  uint16_t far_ = 400;
  uint16_t near_ = 800;
  uint8_t prox_gain_ = 2;
  uint8_t hxtalk_ = 1;
  uint16_t pldrive_ma_ = 5;
  uint8_t ppulse_ = 32;
  uint16_t ppulse_us_ = 4;
  uint32_t wtime_us_ = 97'220;
  uint16_t poffset_ = 0;
  uint8_t calib_attempts_ = 0;
  refcount::reffed_ptr<OrvTimer> calib_timer_;

  // ---- Registry state ----
  OrvLightSerialCheck serials_;
  OrvLightFacCalValidity validity_ = OrvLightFacCalValidity::kUnset;
  bool is_fac_cal_ = false;
  uint8_t disable_prox_ = 0;
};

ORV_AMS_ALSP_DRIVER(kTcs3701Driver, Tcs3701DeviceController, Tcs3701DeviceMgr, Tcs3701Device, "TCS3701", "/dev/tcs3701",
                    "polling on the timer.", nullptr, nullptr);

}  // namespace orv
