// The vd6282 six-channel spectral and flicker driver on I2C: one Vd6282Device per child of
// "/dev/vd6282" whose chip answers 0x70 at 0x00, publishing a spectral sensor (type 12, six channel
// values with their gains and the exposure), a flicker sensor (type 13, the flicker bytes produced
// since its last sample, with the flicker signal itself sent to its clients as flicker events) and
// a rear light sensor (type 46, lux from the green channel).
//
// The chip's flicker signal leaves it as a PDM bit stream on its GPIO1, which the platform's PDM
// capture of the node's "pdm_id" turns into samples: a platform without that capture keeps no
// device (the probe ends with kOrvErrUnsupported after the identity check).
//
// While the spectral or the rear light sensor runs, a one-shot timer polls the chip once per
// exposure (exposure + 2 % + 7 ms, or the spectral sensor's period when longer): it checks the
// engine's health (restarting it when it stopped, or when no measurement came for 2 s), reads and
// scales the six channels, runs the automatic gain and exposure control and hands the sample to
// both sensors. Flicker runs on the capture: an optional gain search over a few capture passes
// (switching to the fallback channel when even the lowest gain saturates), then a format event
// and data events of the captured samples to each client.
//
// All three sensors answer the spectral parameter-access request (1001): exposure, gains,
// sampling period, flicker channel and pedestal, any register, the chip's uid, the automatic gain
// and factory calibration switches, the torch state.
//
// Registry: the device node carries the bus keys, "pdm_id" and "pcm_rate_hz" (the rate of normal
// capture); its children "spectral", "flicker" and "rls" the sensors' settings ("rls" needs
// "lux_scale"); "/fac_cal" followed by the node's path the factory calibration of the channels
// ("spectral") and of the rear light ("rls"). Changes below "flicker", "rls" "lux_overwrite" and the
// factory calibration act while running.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bus/orv_gpio_mgr.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_string.h"
#include "core/orv_timer.h"
#include "core/orv_work.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/light/orv_flicker_events.h"
#include "drivers/light/orv_light_frame.h"
#include "drivers/light/orv_light_param_access.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

class Vd6282Device;

// ---- Value conversions (pure) ----

// The exposure register: 1.6 ms steps from 1.6 ms to 1.6 s.
struct Vd6282DoubleRegValue {
  // The exposure's steps of 1.6 ms: the low 10 bits of the two registers.
  static constexpr uint16_t kStepsMask = 0x3FF;
  static uint16_t FromUs(uint32_t us);
  static uint32_t ToUs(uint16_t reg);
};
// The 16-bit level at which a channel read at exposure register `reg` counts as saturated.
uint16_t Vd6282ExposureToSaturation16(uint16_t reg);

// The spectral sampling period register: 20.5 ms steps.
struct Vd6282RegValue {
  static uint8_t FromUs(uint32_t us);
  static uint32_t ToUs(uint8_t reg);
};

// The gain table: entries 0 to 3 the boost codes 0 to 3, entries 4 to 19 the normal codes 0 to 15,
// gains falling with the index. A gain index is an index into it.
struct Vd6282AlsGain {
  struct Entry {
    uint32_t code;
    float gain;
  };
  enum LookupMode : uint8_t { kExact, kMidpoint };
  static constexpr size_t kCount = 20;
  static constexpr size_t kFirstNormal = 4;
  static constexpr size_t kLowest = kCount - 1;
  static const Entry kTable[kCount];
  // The midpoints of neighbouring gains.
  static const float kTableAvg[kCount - 1];

  // From `start` (capped at `end`) to `end` - 1 (`end` capped at 19), the first index whose gain
  // (exact) or midpoint is at most `gain`, else `end`: the largest table gain not above it.
  static size_t LookupGainIdx(float gain, LookupMode mode, size_t start, size_t end);
  static const Entry& LookupGain(float gain, LookupMode mode, size_t start, size_t end) {
    return kTable[LookupGainIdx(gain, mode, start, end)];
  }
};

// The chip's 16 bytes of OTP data.
struct Vd6282OtpData {
  static constexpr uint32_t kUnityGain = 128;
  // Fields of the block's bytes, `reg` being the byte's index (register 0x5B + index): the
  // calibration's validity and the oscillators' trims.
  static constexpr OrvRegField kValidity{14, 0x07};
  static constexpr OrvRegField kTrimA{6, 0x10};
  static constexpr OrvRegField kTrimBHigh{6, 0x0F};
  static constexpr OrvRegField kTrimBLow{7, 0xF0};
  static constexpr OrvRegField kTrimC{15, 0xF0};
  uint8_t bytes[16] = {};

  uint8_t Field(const OrvRegField& field) const { return field.Get(bytes[field.reg]); }
  // The calibration is valid when its validity field is not 0.
  bool Valid() const { return Field(kValidity) != 0; }
  // Channel `channel`'s trim, 128 being 1: unity for a channel above 5, invalid calibration or 0.
  uint32_t GetGain(size_t channel) const;
  // The chip's unique identifier from bytes 8 to 14.
  uint64_t GetUid() const;
};

// The flicker block of 0x33-0x39.
struct Vd6282FlickerFreqData {
  uint16_t saturation;
  uint16_t metric_0;
  uint8_t metric_byte;
  uint16_t metric_1;
};

// One spectral reading; channels 0 red, 1 green, 2 blue, 3 second clear, 4 infrared, 5 first clear.
struct Vd6282Sample {
  static constexpr size_t kChannels = 6;
  static constexpr size_t kGreen = 1;
  static constexpr float kFullScale = 16777215.0f;
  uint64_t timestamp_ns = 0;
  OrvSampleAccuracy accuracy = 0;
  float values[kChannels] = {};
  float gains[kChannels] = {};
  float exposure_ms = 0;
  float full_scale = kFullScale;
};

// The spectral on-change rule: a change on a channel of more than max(abs, rel x last) of its
// thresholds {abs, rel} (a negative one skips the channel), channel `skip` (-1: none) aside. Fewer
// than six values always count as a change (logged).
bool Vd6282IsSpectralChange(const float* now, const float* last, int count, const float (*thresholds)[2], int skip);

// The rear light's lux: `overwrite` when it is at least 0, else the green count per gain and ms
// scaled by 1/256 and `k`.
float Vd6282RearLightLux(const Vd6282Sample& sample, float k, float overwrite);

// The driver's table "vd6282_stats", a row per device.
struct Vd6282Stats {
  uint32_t flicker_data_dropped;
  uint32_t flicker_data_sent;
  uint32_t rls_good_polls;
  uint32_t rls_early_polls;
  uint32_t watchdog_triggers;
  uint32_t als_recoveries;
};
extern const OrvStatRecDesc kVd6282StatsDesc;

// ---- Sensors ----

// Requests, samples and the device's calls on the driver's context.
class Vd6282Sensor : public OrvChipSensor<Vd6282Device> {
 public:
  enum SensorType : uint8_t { kSpectral = 0, kFlicker = 1, kRearLight = 2 };

  SensorType type() const { return type_; }
  // 1001 answered by the device; the rest as every sensor.
  OrvErr ProcessReq(OrvServerReq* req) override;
  // The chip runs at rates of its own: a client's period changes nothing on it (the flicker
  // sensor's timer follows it).
  PeriodChange period_change() const override { return PeriodChange::kLive; }
  // The spectral timer's period, for the statistics; written only when it changes, since every
  // poll notes it. On the context.
  void NoteHwPeriod(int64_t ns) {
    if (ns != hw_period_ns()) {
      SetHwPeriod(ns);
    }
  }

 protected:
  explicit Vd6282Sensor(SensorType type);
  OrvErr PowerUp(Vd6282Device& device) override;
  OrvErr PowerDown(Vd6282Device& device) override;
  void Sample(Vd6282Device& device, uint64_t time_ns) override;

 private:
  const SensorType type_;
};

class Vd6282SpectralSensor : public Vd6282Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeSpectralLight;
  // The slots of a sample: the six channels' counts, their six gains, the exposure in ms and the
  // full scale of a count.
  enum Slot : size_t {
    kSlotCounts = 0,
    kSlotGains = kSlotCounts + Vd6282Sample::kChannels,
    kSlotExposureMs = kSlotGains + Vd6282Sample::kChannels,
    kSlotFullScale,
    kSlotCount
  };
  static constexpr uint64_t kValues = kSlotCount;
  Vd6282SpectralSensor();
  uint64_t GetDataVectorSize() const override { return kValues; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
  // The 14 values of `sample`, while enabled; `skip` is the channel the on-change rule leaves out
  // for it (-1: none).
  void OnSample(const Vd6282Sample& sample, int skip);
  // The device's thresholds {abs, rel} of the six channels, before the sensor first runs.
  void SetChangeThresholds(const float (&thresholds)[Vd6282Sample::kChannels][2]);
  // The on-change rule, where the reporters run.
  bool IsChangeEvent(const float* now, const float* last, int count) const;

 private:
  float thresholds_[Vd6282Sample::kChannels][2] = {};
  std::atomic<int> skip_{-1};
};

// The spectral sensor's on-change reporter: the device's rule.
class Vd6282SpectralOnChangeSampleReporter : public OrvOnChangeSampleReporter {
 public:
  bool IsChangeEvent(const float* values, int count) override;
};

class Vd6282FlickerSensor : public Vd6282Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeFlicker;
  Vd6282FlickerSensor();
  uint64_t GetDataVectorSize() const override { return 1; }
  // A new stream in `format`, its offsets from 0: each client gets the format now.
  void SendFormatMsg(const OrvFlickerFormat& format);
  // `length` bytes at stream offset `offset` to each client, from channel mask `channel_mask`
  // at `gain` with `saturation` saturated samples; the data events sent and dropped.
  void ProcessFlickerData(uint64_t offset, const uint8_t* data, size_t length, uint16_t saturation,
                          uint8_t channel_mask, float gain, uint64_t* sent, uint64_t* dropped);
  // The flicker count since the last sample, stamped `time_ns`.
  void OnFlickerCount(uint32_t bytes, uint64_t time_ns);
  const OrvFlickerEventSender& sender() const { return sender_; }

 private:
  OrvFlickerEventSender sender_{"VD6282"};
};

class Vd6282RearLightSensor : public Vd6282Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeRearLight;
  // Its node's settings, read before it is made: the framework's initialisation installs the
  // factory transform through SetTransform, which depends on them.
  struct Settings {
    float lux_scale = -1.0f;
    bool fix_fac_cal = false;
    float lux_overwrite = -1.0f;
  };
  explicit Vd6282RearLightSensor(const Settings& settings);
  // "lux_scale" (required, its failure logged), "fix_fac_cal" and "lux_overwrite" of a rear light
  // node (null: none).
  static OrvErr ReadSettings(OrvRegistryNode* node, Settings* out);
  uint64_t GetDataVectorSize() const override { return 1; }
  // The lux of every spectral sample while enabled.
  void ProcessSpectralSample(const Vd6282Sample& sample);
  // The factory's green-to-lux factor; one at or above 0 installs the identity transform.
  OrvErr SetGToLux(float value);
  void SetLuxOverwrite(float value) { lux_overwrite_ = value; }
  // Level 0 follows the factory's factor, or fixes up a transform made for a scale-free reading.
  OrvErr SetTransform(OrvSensorTransformLevel level, int dim, const float* matrix, const float* offset,
                      OrvSampleAccuracy accuracy) override;

 private:
  float lux_scale_ = -1.0f;
  float g_to_lux_ = -1.0f;
  float lux_overwrite_ = -1.0f;
  bool fix_fac_cal_ = false;
};

// ---- The device ----

class Vd6282FlickerDataChannel;

// Probed on the default worker; the rest on the driver's context. The PDM capture's callback
// (OnPdmInterrupt) from the capture's thread.
class Vd6282Device : public OrvChipDevice {
 public:
  using SensorType = Vd6282Sensor::SensorType;

  static constexpr uint8_t kRegId = 0x00;
  static constexpr uint8_t kRegIntrStatus = 0x02;
  static constexpr uint8_t kRegAlsCtrl = 0x03;
  static constexpr uint8_t kRegPeriod = 0x04;
  static constexpr uint8_t kRegChannelData = 0x06;
  static constexpr uint8_t kRegExposure = 0x1D;
  static constexpr uint8_t kRegDcNormalRstDuration = 0x21;
  static constexpr uint8_t kRegGain = 0x25;
  static constexpr uint8_t kRegChannelEnable = 0x2D;
  static constexpr uint8_t kRegClamp = 0x2F;
  static constexpr uint8_t kRegFlickerEnable = 0x31;
  static constexpr uint8_t kRegPedestal = 0x32;
  static constexpr uint8_t kRegFlicker = 0x33;
  static constexpr uint8_t kRegOscTrim = 0x3D;
  // The third trim byte, from two nibbles of the OTP data.
  static constexpr OrvRegField kOscTrimBHigh{kRegOscTrim + 2, 0xF0};
  static constexpr OrvRegField kOscTrimBLow{kRegOscTrim + 2, 0x0F};
  static constexpr uint8_t kRegGpio1 = 0x41;
  static constexpr uint8_t kRegBoost = 0x45;
  static constexpr uint8_t kRegDtest = 0x47;
  // DTEST_SELECTION: the digital test selection and, beside it, the flicker channel it tests.
  static constexpr OrvRegField kDtestSelection{kRegDtest, 0x0F};
  static constexpr OrvRegField kDtestChannel{kRegDtest, 0x70};
  static constexpr uint8_t kRegOtpRequest = 0x58;
  static constexpr uint8_t kRegOtpStatus = 0x5A;
  static constexpr uint8_t kRegOtpData = 0x5B;
  static constexpr uint8_t kRegSelPd = 0x6B;
  static constexpr uint8_t kRegGpio2 = 0x71;
  static constexpr uint8_t kRegSpare1 = 0x72;
  static constexpr uint8_t kRegReset = 0xFE;

  static constexpr uint8_t kId = 0x70;
  static constexpr size_t kChannels = Vd6282Sample::kChannels;
  static constexpr uint16_t kNoPendingExposure = 65535;
  static constexpr uint8_t kMaxPedestal = 7;
  static constexpr int kOtpStatusReads = 101;
  static constexpr uint64_t kWatchdogNs = 2'000'000'000;

  Vd6282Device();
  ~Vd6282Device() override;

  // ---- The sensors' calls ----
  OrvErr OnStartSampling(SensorType type);
  OrvErr OnStopSampling(SensorType type);
  // The flicker sensor's timer.
  void Poll(SensorType type, uint64_t now_ns);

  // ---- Chip and channel operations (of the parameter access) ----
  OrvErr SetExposureTime(uint32_t us, uint32_t* applied_us);
  OrvErr ApplyPendingExposure();
  OrvErr SetGain(uint8_t channel_mask, float gain, float* applied);
  OrvErr ApplyPendingGains(uint8_t mask);
  OrvErr SetSamplingPeriod(uint32_t us, uint32_t* applied_us);
  OrvErr SetPedestal(uint8_t value);
  OrvErr SetRegister(uint8_t addr, uint8_t value);
  OrvErr GetRegister(uint8_t addr, uint8_t* value);
  OrvErr SetFlickerChannel(uint8_t mask);
  OrvErr SetFlickerChannelFallback(uint8_t mask);
  static OrvErr ConvertChannelMaskToIndex(uint8_t mask, uint8_t* index);
  void SetTorchLightState(bool on);
  OrvErr GetFlickerFrequency(Vd6282FlickerFreqData* data);
  OrvErr GetFlickerSaturation(uint16_t* count);
  float GetNominalGain(size_t channel) const;
  void CountDataDropped(uint64_t n);
  void CountDataSent(uint64_t n);

  // ---- State the parameter access reads and sets ----
  bool spectral_auto_gain() const { return spectral_auto_gain_; }
  void set_spectral_auto_gain(bool on) { spectral_auto_gain_ = on; }
  bool flicker_auto_gain() const { return flicker_auto_gain_; }
  void set_flicker_auto_gain(bool on) { flicker_auto_gain_ = on; }
  bool apply_fac_cal() const { return apply_fac_cal_; }
  void set_apply_fac_cal(bool on) { apply_fac_cal_ = on; }
  void set_spare_flag(bool on) { spare_flag_ = on; }
  uint8_t flicker_channel() const { return flicker_channel_; }
  uint64_t uid() const { return otp_.GetUid(); }

  // The platform's PDM capture callback, with the device as context: queues the interrupt work on
  // the driver's context. Any thread.
  static void OnPdmInterrupt(void* ctx, const OrvTimestamp& ts);
  // The interrupt work: one capture pass of the gain search, or the samples to the clients.
  void OnPdmInterrupt();
  // The PDM interrupt work on the context.
  void InterruptTask(uint64_t time_ns) override;
  // The data channel's bytes to the flicker sensor's clients.
  void SendFlickerData(uint64_t offset, const uint8_t* data, size_t length, uint16_t saturation);

 protected:
  // The PDM settings of the node.
  OrvErr ReadConfig(const OrvDriverProps& props) override;
  // The identity; a chip without a capture of its "pdm_id" is detected but not kept.
  OrvErr Identify(bool* present) override;
  // Bring-up, registry, the sensors and the statistics row, on the context.
  OrvErr Publish() override;
  void StopOnContext() override;
  void Unpublish() override;

 private:
  friend class Vd6282FlickerDataChannel;

  static void PublishOnContext(void* ctx);
  OrvErr PublishNow();
  OrvErr Configure();
  // Runs `op` with the bus held (the operations that touch the chip).
  template <class Op>
  OrvErr WithBus(Op op);

  // ---- Registry ----
  OrvErr InitRegistry();
  void ParseSpectralRegistry();
  void ParseFlickerRegistry();
  OrvErr InitFacCalRegistry();
  void ParseSpectralFacCalRegistry(const OrvRegistryNode* node, const char* name);
  void ParseRlsFacCalRegistry(const OrvRegistryNode* rls_node);
  void DeinitRegistry();
  static void OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event);
  static void OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event);

  // ---- Spectral ----
  OrvErr EnableSpectral();
  OrvErr DisableSpectral();
  uint64_t GetSpectralTimerPeriodNs() const;
  static void OnSpectralTimer(void* device);
  void PollSpectral();
  OrvErr WatchdogCheck(uint8_t interrupt_status, uint64_t now_ns);
  void UpdateGainAndExposure(const Vd6282Sample& sample, uint8_t channel_mask, bool saturated,
                             uint32_t max_exposure_us);
  // Sets the exposure to `us` as the automatic control does.
  void SetAutoExposure(uint32_t us);
  void SetNormalizedGains(uint8_t mask, const float* r, float rmax, float g);
  OrvErr StartAls();
  OrvErr StopAls();
  OrvErr AlsHandshake();
  void RestartEngine();
  bool FlickerExcluded() const;
  float ChannelGain(size_t channel) const;
  bool SpectralTimerRuns() const { return static_cast<bool>(spectral_timer_); }

  // ---- Flicker ----
  OrvErr EnableFlicker();
  OrvErr DisableFlicker();
  OrvErr StartFlicker(bool test);
  OrvErr StopFlicker();
  void PrepareFlickerDataCapture();
  OrvErr FlickerAutoGainStart();
  OrvErr FlickerAutoGainRun(uint16_t saturation_count);
  // The rate the capture runs at in the mode in force.
  uint32_t CaptureRateHz() const;
  // Whether the test selection goes on in the capture mode and channel in force.
  bool CaptureTest() const;
  // Stops the capture and drops the data channel (flushing what direct capture holds).
  void EndFlicker();
  void PollFlicker(uint64_t now_ns);

  OrvDeviceSensor<Vd6282SpectralSensor> spectral_;
  OrvDeviceSensor<Vd6282FlickerSensor> flicker_;
  OrvDeviceSensor<Vd6282RearLightSensor> rls_;
  // Set on the context as the device goes: nothing reaches the sensors or the chip any more.
  bool gone_ = false;

  OrvPdmConfig pdm_config_;
  refcount::reffed_ptr<OrvPdmCapture> capture_;
  refcount::reffed_ptr<Vd6282FlickerDataChannel> channel_;
  refcount::reffed_ptr<OrvTimer> spectral_timer_;
  OrvLightListener node_listener_;
  OrvLightListener fac_cal_listener_;
  OrvLightFacCalNode fac_cal_node_;
  OrvString node_path_;
  refcount::reffed_ptr<OrvStatRow> stat_row_;
  Vd6282Stats stats_ = {};

  Vd6282OtpData otp_;
  uint16_t exposure_reg_ = 50;
  uint16_t pending_exposure_ = kNoPendingExposure;
  uint8_t gain_codes_[kChannels] = {};
  uint8_t boost_mask_ = 0;
  uint64_t pending_gain_idx_[kChannels] = {};
  uint8_t pending_gain_mask_ = 0;
  uint8_t expected_als_ctrl_ = 0;
  uint64_t watchdog_ns_ = 0;
  // The sensors that keep the spectral engine running (bits of SensorType).
  uint8_t spectral_users_ = 0;

  uint8_t flicker_primary_ = 5;
  uint8_t flicker_fallback_ = 2;
  uint8_t flicker_channel_ = 5;
  uint8_t sel_pd_ = 31;
  bool flicker_auto_gain_ = false;
  uint64_t flicker_gain_idx_ = 4;
  uint64_t flicker_lowest_idx_ = Vd6282AlsGain::kLowest;
  uint64_t flicker_highest_idx_ = 4;
  int16_t flicker_steps_ = -1;
  uint32_t flicker_count_ = 0;

  bool spectral_auto_gain_ = false;
  uint64_t spectral_lowest_idx_ = Vd6282AlsGain::kLowest;
  uint64_t spectral_highest_idx_ = 7;
  uint8_t recovery_count_ = 0;
  uint32_t on_change_max_exposure_us_ = 115200;
  uint32_t recovery_exposure_us_ = 24000;

  bool torch_ = false;
  bool torch_latch_ = false;
  bool apply_fac_cal_ = false;
  bool spare_flag_ = false;
  bool flicker_stopped_ = false;
  float fac_cal_[kChannels] = {};
  float golden_[kChannels] = {};
  float change_thresholds_[kChannels][2] = {};

  uint32_t normal_rate_hz_ = 0;
  uint32_t flicker_mode_ = 0;
  uint64_t direct_chunk_bits_ = 768;
  uint16_t hpf_wc_ = 0;
  uint8_t direct_sel_dig_test_reg_ = 1;
  uint8_t dc_normal_rst_duration_reg_ = 10;
  uint8_t sample_upshift_ = 0;
  bool pdm_hpf_ = false;
};

inline constexpr OrvChipDriverInfo kVd6282Driver{
    .registry_path = "/dev/vd6282",
    .mgr_init_line = "Initializing device manager.",
    .mgr_deinit_line = "Deinitializing device manager.",
    .device_alloc_failure = "Failed to create device.",
    .device_deinit_line = "Deinitializing device.",
    .context_name = "VD6282-Flicker",
    .bus = {.kind = OrvChipBusKind::kI2c, .sensor_open_failure = "Bus connection failed."},
    .stat_table_name = "vd6282_stats",
    .stat_table_desc = &kVd6282StatsDesc,
    .log_prefix = "VD6282: ",
};

class Vd6282DeviceController : public OrvChipDeviceController<Vd6282Device, kVd6282Driver> {};

// The host registers Vd6282DeviceMgr::Init and Vd6282DeviceMgr::Deinit.
class Vd6282DeviceMgr : public OrvChipDeviceMgr<Vd6282DeviceController, kVd6282Driver> {};

}  // namespace orv
