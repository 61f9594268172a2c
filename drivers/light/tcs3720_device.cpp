/*
 * Drives the TCS3720's ambient light channel on top of OrvAmsSyncEngine. InitLight clears the
 * status and FIFO and enables the light; after that a data interrupt runs OnInterrupt and
 * OnLightInterrupt, which drain the FIFO, turn words into lux, adjust the gains and enable the
 * light again. UpdateAlsIntegrationTime picks the measuring windows, and the start delay follows
 * from the configured delay, the first window and the display's refresh. delay_mode_ says whether
 * that delay is rewritten after a drain. A watchdog counts and logs periods without an interrupt.
 */
#include "drivers/light/tcs3720_device.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "core/orv_text_dump.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/orv_light_panel_props.h"
#include "registry/orv_registry_mgr.h"

namespace orv::tcs3720 {

ORV_CHIP_LOG_MODULE(kDriver);

const OrvStatColDesc kStatColList[1] = {
    ORV_STAT_COL(StatRecord, kOrvStatTypeU32, light_stuck, kOrvStatResetCounter),
};
const OrvStatRecDesc kStatRecDesc = OrvStatRecDescOf<StatRecord>(kStatColList);

namespace {

// One FIFO entry: four 16-bit little-endian words, in the order clear, red, green, blue.
constexpr size_t kEntrySize = 8;
constexpr uint64_t kMaxAsp1OverrideNs = 22'230'664;
constexpr uint32_t kFrame120HzNs = 8'333'333;
constexpr const char* kSensorChildren[] = {"als"};

constexpr OrvAmsAlspChip kChip{
    .id = {AlspDevice::kRegId, 3, AlspDevice::kId},
    .enable_reg = AlspDevice::kRegEnable,
    .sensor_children = kSensorChildren,
    .registry_lines_prefixed = true,
    .path_failure_word = "failed",
    .band_reg = AlspDevice::kRegThresholds,
    .band_bytes = 2,
    .band_max = 0xFFFF,
    .gain_reg = AlspDevice::kRegGains,
    .pers_reg = AlspDevice::kRegPers,
    .start_gain_code = AlspDevice::kStartGainCode,
    .dump_name = kDumpStatsName,
    .dump_delay_name = "configured_start_delay_nsec",
    .als_enable = AlspDevice::kEnableAls,
    .max_gain_code = AlspDevice::kMaxGainCode,
    .delay_names = {"start_delay_ns", "start_delay_2_ns"},
    .device_scale_line = true,
    .overwrite_device_only = true,
    .em_cycles = 4,
    .rotation_step_word = "Bad",
};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// ---- Timing ----

uint64_t Timing::AtimeToNanos(uint8_t atime) {
  return static_cast<uint64_t>(static_cast<float>(atime + 1) * static_cast<float>(kAtimeStepNs));
}

uint8_t Timing::NanosToAtime(uint64_t ns) {
  // Rounds to the nearest step and returns one less: 2.4 steps give register 1 and 2.6 give 2. A
  // time under one step is raised to one, so the subtraction can't go below 0.
  const float x = ns < kAtimeStepNs ? static_cast<float>(kAtimeStepNs) : static_cast<float>(std::min(ns, kMaxAtimeNs));
  const long reg = static_cast<long>(x / static_cast<float>(kAtimeStepNs) + 0.5f) - 1;
  return static_cast<uint8_t>(std::clamp<long>(reg, 0, 255));
}

uint16_t Timing::NanosToUnits(uint64_t ns) {
  // The cap comes before the cast to 16 bits, so an overlong time gives the count of kMaxUnitsNs.
  // Below it the result is rounded to nearest: 2.4 units give 2, 2.6 give 3.
  return static_cast<uint16_t>(static_cast<float>(std::min(ns, kMaxUnitsNs)) / kUnitNs + 0.5f);
}

uint64_t Timing::UnitsToNanos(uint16_t units) { return static_cast<uint64_t>(static_cast<float>(units) * kUnitNs); }

uint32_t Timing::SaturationWord(uint64_t t_ns) { return NanosToUnits(t_ns); }

Timing::Window Timing::WindowFor(uint64_t itime_ns) {
  Window w{};
  w.asp1_ns = itime_ns;
  // ATIME is rounded up to whole steps to cover the asked time, and ASP2 gets what is left: 2.3
  // steps, if longer than the default, give 3 steps and an ASP2 of 0.7 step. Rounding to nearest
  // could make ATIME the shorter one and wrap the unsigned difference.
  if (itime_ns > kDefaultAtimeNs) {
    const float steps = std::ceil(static_cast<float>(itime_ns) / static_cast<float>(kAtimeStepNs));
    w.atime_ns = static_cast<uint64_t>(steps * static_cast<float>(kAtimeStepNs));
  } else {
    w.atime_ns = kDefaultAtimeNs;
  }
  w.asp2_ns = w.atime_ns - itime_ns;
  return w;
}

// ---- Sensors ----

void AlspSensor::OnSample(const tcs3720::Sample& sample) {
  Deliver(sample.values, tcs3720::Sample::kValues, sample.timestamp_ns, 0);
}

void AlspSensor::Sample(AlspDevice& device, uint64_t time_ns) { device.OnInterrupt(time_ns); }

AmbientLightSensor::AmbientLightSensor() : OrvAmsLightSensor(AlspDevice::kAmbientLight, "TCS3720 Ambient Light") {}

// ---- Probe and teardown ----

AlspDevice::AlspDevice() : OrvAmsSyncEngine(kChip) {}

OrvErr AlspDevice::PublishSensors() {
  return AddSensor(&als_, "Failed to allocate TCS3720 ambient light sensor.", nullptr, priority_);
}

OrvErr AlspDevice::PublishRecords() {
  OrvStatStore(stat_.light_stuck, 0u);
  return AddRecords(&stat_);
}

void AlspDevice::StopOnContext() {
  watchdog_.Cancel();
  StopListeners();
}

uint32_t AlspDevice::light_stuck() const { return OrvStatLoad(stat_.light_stuck); }

// ---- Chip frame ----

OrvErr AlspDevice::Configure() {
  if (configured_) {
    return kOrvErrNone;
  }
  const OrvRegStep steps[] = {
      {kRegCfg1, kCfg1Value, "Failed to set CFG1. (%d)"},
      {kRegPwmCfg, kPwmCfgValue, "Failed to set PWM_CFG. (%d)"},
      {kRegAutoZero, kAutoZeroValue, "Failed to set auto-zero config. (%d)"},
  };
  const OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  configured_ = true;
  return kOrvErrNone;
}

OrvErr AlspDevice::Enable() {
  OrvErr err = Configure();
  if (err == kOrvErrNone) {
    err = EnableInterrupts(kRegIntEnable, kIntEnableAls);
  }
  if (err == kOrvErrNone) {
    light_activity_ = false;
    err = StartWatchdog();
  }
  if (err != kOrvErrNone) {
    watchdog_.Cancel();
  }
  return err;
}

uint8_t AlspDevice::LightOnEnable() const {
  // A negative override leaves the trigger to the display: any status but 0 sets it. An override
  // of 0 or above decides alone. The other bits of enable_ are carried over, and PON and ALS are
  // added.
  const int trigger = trigger_override_ < 0 ? disp_.status : trigger_override_;
  return static_cast<uint8_t>((enable_ & ~kEnableTrigger) | (trigger != 0 ? kEnableTrigger : 0) | kEnablePon |
                              kEnableAls);
}

void AlspDevice::OnLightEnabled() { light_activity_ = true; }

OrvErr AlspDevice::OnStartSampling(uint32_t type) {
  return type == kAmbientLight ? StartClient(false) : RefuseClient("start", type);
}

OrvErr AlspDevice::OnStopSampling(uint32_t type) {
  return type == kAmbientLight ? StopClient(false) : RefuseClient("stop", type);
}

OrvErr AlspDevice::StartEngine(bool /*prox: the light's, the only kind*/) { return InitLight(); }

void AlspDevice::StopEngine(bool /*prox*/) {
  (void)DisableLight();  // logged; PowerOff clears the whole register anyway
}

uint32_t AlspDevice::LightMode() const {
  const AmbientLightSensor* sensor = als_.get();
  return sensor != nullptr ? sensor->reporting_mode() : kOrvSensorReportingModeIdle;
}

OrvErr AlspDevice::UpdateSampling(uint32_t type) {
  return type == kAmbientLight ? UpdateLightSampling(false) : kOrvErrNone;
}

void AlspDevice::OnInterrupt(uint64_t now_ns) {
  uint8_t status = 0;
  if (!ReadInterruptStatus(kRegStatus3, "STATUS_3", &status)) {
    return;
  }
  // Cleared before the drain: clearing after it could wipe out an event raised meanwhile.
  ClearInterruptStatus(kRegStatus3, "STATUS_3", status);
  if ((status & kStatus3AlsData) != 0) {
    OnLightInterrupt(now_ns);
  }
}

void AlspDevice::OnWatchdogTimer() {
  // Silence is suspect only when the light is on and APERS is 0; with another APERS the chip may
  // rightly hold back its interrupt while the light stays inside the band. The watchdog counts and
  // logs, then clears the flag for the next period.
  if ((enable_ & kEnableAls) != 0 && !light_activity_ && kApers.Get(pers_) == 0) {
    OrvStatAdd(stat_.light_stuck, 1u);
    uint8_t status[3] = {};
    const uint8_t enable = ReadStuckRegisters(kRegStatus, status, sizeof(status));
    ORV_CHIP_LOGE("Watchdog[l:%d]: status:%x enable:%x/%x!", 1, status[0], enable, enable_);
    ORV_CHIP_LOGE("Watchdog:status2-3:%x/%x!", status[1], status[2]);
  }
  light_activity_ = false;
  // Not armed once the chip was disabled: nothing to restart.
  (void)watchdog_.Restart();
}

void AlspDevice::OnOperatingRate() {
  if (disp_.op_hz == 60) {
    ORV_CHIP_LOGD("Apply NS mode ALS delay: %d", static_cast<int>(configured_delay_));
  } else {
    ORV_CHIP_LOGD("Apply HS mode ALS delay: %d", static_cast<int>(configured_delay_));
  }
  (void)WriteStartDelay(AdjustedStartDelay(configured_delay_));  // logged
}

OrvErr AlspDevice::AfterFollowDisplay() {
  // An unknown status keeps the last frequency. The delay mode is worked out from the frequency
  // next, and a pending reset is carried out at once, so that the configured delay comes back
  // without waiting for a drain.
  switch (disp_.status) {
    case 0:
      vsync_freq_ = 0;
      break;
    case 1:
    case 3:
    case 4:
      vsync_freq_ = 120;
      break;
    case 2:
      vsync_freq_ = 30;
      break;
    default:
      ORV_CHIP_LOGE("Unknown DisplayMode(%d) when trying to update vsync_freq", disp_.status);
      break;
  }
  UpdateStartDelayMode();
  return delay_mode_ == kDelayResetPending ? RotateStartDelay() : kOrvErrNone;
}

void AlspDevice::ResumeAfterDisplay() {
  if (als_clients_ > 0) {
    (void)EnableLight();  // logged; the update's own result is the one reported
  }
}

// ---- Ambient light ----

OrvErr AlspDevice::InitLight() {
  const OrvRegStep steps[] = {
      {kRegStatus3, kStatus3ClearAll, "Failed to clear STATUS_3. (%d)"},
      {kRegFifoControl, kFifoClear, "Failed to set FIFO_CONTROL. (%d)"},
  };
  OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  uint8_t entry[kEntrySize];
  err = bus().Read(kRegFifoData, entry, sizeof(entry));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ALS data registers. (%d)", static_cast<int>(err));
    return err;
  }
  uint8_t fifo_control = 0;
  err = bus().Read(kRegFifoControl, &fifo_control, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read FIFO_CONTROL register. (%d)", static_cast<int>(err));
    return err;
  }
  if ((fifo_control & kFifoControlEmpty) == 0) {
    ORV_CHIP_LOGW("FIFO is not empty (fifo_control=%x).", fifo_control);
  }
  if ((fifo_control & kFifoControlFull) != 0) {
    ORV_CHIP_LOGW("FIFO is full (fifo_control=%x).", fifo_control);
  }
  err = StartLightBandAndGains();
  if (err != kOrvErrNone) {
    return err;
  }
  // Taken before EnableLight, as the earliest time a sample of this run may carry.
  light_start_ns_ = OrvGetCurrentTimeNs();
  OrvStatStore(configured_delay_, RateDelay());
  (void)UpdateStartDelay(0);  // logged; the light runs with the delay the chip holds
  lux_filter_.Reset();
  return EnableLight();
}

OrvErr AlspDevice::UpdateAlsMaxGain() {
  if (!DisplayActive()) {
    return kOrvErrNone;
  }
  if (table_.MaxGain(table_.RowOf(disp_.brightness)) < 0) {
    ORV_CHIP_LOGW("The table doesn't cover the brightness(%d).", disp_.brightness);
    return kOrvErrNotFound;
  }
  return kOrvErrNone;
}

float AlspDevice::ComputeLux(const float counts[4]) {
  float sum = 0;
  for (uint8_t ch = 0; ch < 4; ch++) {
    const auto channel = static_cast<OrvLightGainRatios::Channel>(ch);
    sum += counts[ch] * coef_[ch] * ratios_.Ratio(channel, GainCode(ch), tag());
  }
  if (asp1_ns_ != 0 && asp2_ns_ == 0) {
    ORV_CHIP_LOGE("ASP2 should not be 0.");
  }
  // Relates the weighted sum to the window's length in milliseconds: a sum of 200 with a scale of
  // 1 over 50,000,000 ns gives 200 * 1,000,000 / 50,000,000 = 4. A sum below zero is reported as
  // 0.
  const float d = static_cast<float>(SaturationBaseNs());
  const float lux = sum * (lux_scale_ * 1'000'000.0f / d);
  return lux < 0.0f ? 0.0f : lux;
}

void AlspDevice::OnLightInterrupt(uint64_t now_ns) {
  light_activity_ = true;
  const uint32_t max_word = Timing::SaturationWord(SaturationBaseNs());
  // One above the largest word the window can give, and 32 bits wide because 65535 + 1 wouldn't
  // fit in 16. With max_word 1000, a word of 1200 becomes 1001 and is handed on as 250.25.
  const uint32_t full_scale = max_word + 1;
  uint8_t waiting = 0;
  OrvErr err = bus().Read(kRegFifoStatus1, &waiting, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read FIFO_STATUS_1 register. (%d)", static_cast<int>(err));
  }
  // Not reset inside the drain: once an entry saturates, the ones after it count as unsettled too
  // and, outside factory calibration, aren't delivered.
  bool saturated = false;
  AmbientLightSensor* sensor = als_.get();
  // The drain's samples reach each client as one batch.
  if (sensor != nullptr) {
    sensor->StartBatch();
  }
  for (uint32_t i = 0; err == kOrvErrNone && i < waiting; i++) {
    const bool last = i + 1 == waiting;
    uint8_t bytes[kEntrySize];
    err = bus().Read(kRegFifoData, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read ALS data registers. (%d)", static_cast<int>(err));
      break;
    }
    const RawAlsData raw{Le16(bytes), Le16(bytes + 2), Le16(bytes + 4), Le16(bytes + 6)};
    // Clear, red, green, blue.
    const uint16_t words[4] = {raw.clear, raw.red, raw.green, raw.blue};
    float counts[4];
    for (size_t ch = 0; ch < 4; ch++) {
      uint32_t w = words[ch];
      if (w > max_word) {
        w = full_scale;
        saturated = true;
      }
      counts[ch] = static_cast<float>(w) / 4.0f;
    }
    Sample sample{};
    float* v = sample.values;
    for (size_t ch = 0; ch < 4; ch++) {
      v[kSlotClear + ch] = counts[ch];
    }
    v[kSlotGainCodes] = GainCodesValue();
    v[kSlotAtimeNs] = static_cast<float>(atime_ns_);
    v[kSlotAsp1Ns] = static_cast<float>(asp1_ns_);
    v[kSlotAsp2Ns] = static_cast<float>(asp2_ns_);
    v[kSlotDelayNs] = static_cast<float>(written_delay_);
    v[kSlotDisplayStatus] = disp_.status;
    v[kSlotBrightness] = disp_.brightness;
    v[kSlotLuma] = disp_.luma;
    v[kSlotLeakage] = disp_.leakage;
    const float lux = ComputeLux(counts);
    // An overwrite replaces only the first lux slot; the slow and raw slots take the computed
    // value, and the raw one is also left out of the filtering.
    v[kSlotLux] = lux_overwrite_ >= 0.0f ? lux_overwrite_ : lux;
    v[kSlotSlowLux] = lux;
    v[kSlotRawLux] = lux;
    // Gains may change only after the last entry: ComputeLux uses the codes in force at the time
    // of the call, so a change in mid-drain would scale the remaining entries by gains they
    // weren't measured with.
    const bool gain_changed = last && AutoGain(raw, full_scale);
    const bool unsettled = saturated || gain_changed;
    FilterLux(unsettled, &v[kSlotLux], &v[kSlotSlowLux]);
    if (!(saturated && !disp_.is_fac_cal) && sensor != nullptr) {
      // The entries of one drain were measured one window apart, the last one by now: each is
      // stamped so, not before the light started and after the one before, so that none is
      // dropped as a repeat or as older than its clients.
      const uint64_t back = static_cast<uint64_t>(waiting - 1 - i) * atime_ns_;
      // With 3 entries and an ATIME of 50 ms the stamps are now - 100 ms, now - 50 ms and now.
      uint64_t stamp = now_ns > back ? now_ns - back : 0;
      stamp = std::max({stamp, light_start_ns_, last_sample_ns_ + 1});
      sample.timestamp_ns = stamp;
      last_sample_ns_ = stamp;
      sensor->OnSample(sample);
    }
    if (last) {
      (void)UpdateLightSampling(unsettled);  // logged
      if (kApers.Get(pers_) != 0) {
        (void)UpdateLightBand(raw.clear, full_scale);
      }
    }
  }
  if (sensor != nullptr) {
    sensor->EndBatch();
  }
  // The delay is rewritten with the light off. After a pending reset RotateStartDelay sets the
  // mode to none, so the next drain skips this stop.
  if (delay_mode_ != kDelayNone) {
    (void)DisableLight();      // logged
    (void)RotateStartDelay();  // logged
  }
  (void)EnableLight();  // logged; the light runs again whatever the drain found
}

bool AlspDevice::AutoGain(const RawAlsData& raw, uint32_t full_scale) {
  if (gain_override_ >= 0) {
    return false;
  }
  // The gains aim at words between a quarter and four fifths of full scale: for 1001 that is 250
  // to 800.
  const uint32_t hi = static_cast<uint32_t>(0.8 * full_scale);
  const uint32_t lo = full_scale / 4;
  const uint16_t words[4] = {raw.clear, raw.red, raw.green, raw.blue};
  uint8_t codes[4];
  for (uint8_t ch = 0; ch < 4; ch++) {
    uint32_t x = words[ch];
    const uint8_t g = GainCode(ch);
    uint8_t next = g;
    if (x > hi) {
      // Too bright steps down by one code per call, not below 0; a code above 13 is treated as 13
      // first.
      next = static_cast<uint8_t>(std::max(std::min<int>(g, 13) - 1, 0));
    } else if (x < lo && g <= 11) {
      uint8_t code = g;
      uint8_t before = 0;
      // Too dark goes up in one go, taking each code as twice the signal. At code 5, a word of 100
      // with lo 250 becomes 200 and then 400, giving 7. A word of 0 stays 0, so the limit on
      // `before` ends the loop at code 12, and kMaxGainCode caps the result.
      do {
        before = code;
        code++;
        x *= 2;
      } while (x < lo && before < 11);
      next = std::min<uint8_t>(code, kMaxGainCode);
    }
    codes[ch] = DebounceGain(next, g, ch, kApers.Get(pers_) != 0 || disp_.is_fac_cal);
  }
  uint8_t gains[2];
  PackGainCodes(codes, gains);
  return ChangeGains(gains, sizeof(gains));
}

OrvErr AlspDevice::UpdateAlsIntegrationTime() {
  // The starting target is for a display that is off. Overrides come first, and one is enough: the
  // other two then take their defaults, not the table's values. The table is used only with an
  // active display whose state has been received.
  Timing::Window target{0, 0, Timing::kDisplayOffAtimeNs};
  if (asp1_override_ns_ >= 0 || asp2_override_ns_ >= 0 || atime_override_ns_ >= 0) {
    target.asp1_ns = asp1_override_ns_ >= 0 ? static_cast<uint64_t>(asp1_override_ns_) : Timing::kDefaultAsp1Ns;
    target.asp2_ns = asp2_override_ns_ >= 0 ? static_cast<uint64_t>(asp2_override_ns_) : Timing::kDefaultAsp2Ns;
    target.atime_ns = atime_override_ns_ >= 0 ? static_cast<uint64_t>(atime_override_ns_) : Timing::kDefaultAtimeNs;
  } else if (disp_received_ && DisplayActive()) {
    const int32_t itime = table_.ItimeNs(table_.RowOf(disp_.brightness));
    if (itime <= 0) {
      ORV_CHIP_LOGE("The table doesn't cover the brightness(%d).", disp_.brightness);
      return kOrvErrNotFound;
    }
    target = Timing::WindowFor(static_cast<uint64_t>(itime));
  }
  if (target.asp1_ns != asp1_ns_ || !asp_written_[0]) {
    OrvErr err = UpdateAsp(target.asp1_ns, 0);
    if (err != kOrvErrNone) {
      return err;
    }
    // Computed after UpdateAsp, from the time the register really holds. A first window 1,000,000
    // ns longer than the default moves the start that much earlier on an active display, so the
    // delay is rewritten along with ASP1.
    delay_adjust_ = static_cast<int64_t>(asp1_ns_) - static_cast<int64_t>(Timing::kDefaultAsp1Ns);
    (void)WriteStartDelay(AdjustedStartDelay(configured_delay_));  // logged
    ORV_CHIP_LOGD("[ALS]start_delay_adjustment: %d", static_cast<int>(delay_adjust_));
  }
  if (target.asp2_ns != asp2_ns_ || !asp_written_[1]) {
    OrvErr err = UpdateAsp(target.asp2_ns, 1);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return target.atime_ns != atime_ns_ || !atime_written_ ? UpdateAtime(target.atime_ns) : kOrvErrNone;
}

OrvErr AlspDevice::UpdateAsp(uint64_t ns, uint8_t which) {
  const uint16_t reg = Timing::NanosToUnits(ns);
  // The written flag forces the first write even when the value happens to equal the initial
  // shadow. The shadow and the time are stored only after a good write, the time converted back
  // from the register so that rounding is included.
  if (reg != asp_reg_[which] || !asp_written_[which]) {
    OrvErr err = which == 0 ? WriteLe16(kRegAsp1, reg, "Failed to set ASP1. (%d)")
                            : WriteLe16(kRegAsp2, reg, "Failed to set ASP2. (%d)");
    if (err != kOrvErrNone) {
      return err;
    }
    asp_reg_[which] = reg;
    asp_written_[which] = true;
    (which == 0 ? asp1_ns_ : asp2_ns_) = Timing::UnitsToNanos(reg);
  }
  return kOrvErrNone;
}

OrvErr AlspDevice::UpdateAtime(uint64_t ns) {
  const uint8_t reg = Timing::NanosToAtime(ns);
  if (reg != atime_reg_ || !atime_written_) {
    OrvErr err = bus().Write(kRegAtime, reg);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set ATime. (%d)", static_cast<int>(err));
      return err;
    }
    atime_reg_ = reg;
    atime_written_ = true;
    atime_ns_ = Timing::AtimeToNanos(reg);
  }
  return kOrvErrNone;
}

uint32_t AlspDevice::AdjustedStartDelay(uint32_t d0) const {
  if (!DisplayActive()) {
    return d0;
  }
  // The difference wraps as unsigned and the cast makes it signed again: a delay of 1,000,000 less
  // 3,000,000 is -2,000,000, and a period of 4,000,000 brings it to 2,000,000.
  int64_t d = static_cast<int32_t>(d0 - static_cast<uint32_t>(delay_adjust_));
  if (d < 0) {
    d += EmPeriodNs();
  }
  // At 120 Hz a delay of a frame or more is taken back by one frame: 9,000,000 becomes 666,667.
  if (d > static_cast<int64_t>(kFrame120HzNs) - 1 && disp_.refresh_rate == 120) {
    d -= kFrame120HzNs;
  }
  if (d < 0) {
    ORV_CHIP_LOGE("Start delay shouldn't be less than 0 after adjustment.");
    return d0;
  }
  return static_cast<uint32_t>(d);
}

OrvErr AlspDevice::WriteStartDelay(uint32_t ns) {
  const uint16_t reg = Timing::NanosToUnits(ns);
  OrvErr err = WriteLe16(kRegStartDelay, reg, "Failed to set als start delay (err:%d)");
  written_delay_ = ns;
  delay_reg_ = reg;
  return err;
}

OrvErr AlspDevice::UpdateStartDelay(int32_t ns) {
  // A positive argument replaces the configured delay for this write only; 0, which InitLight and
  // UpdateDelay pass, writes the configured one again.
  const uint32_t d0 = ns > 0 ? static_cast<uint32_t>(ns) : configured_delay_;
  return WriteStartDelay(AdjustedStartDelay(d0));
}

void AlspDevice::UpdateStartDelayMode() {
  const uint8_t f = vsync_freq_;
  // f is tested before it divides. When the conditions don't hold, a mode that was in use becomes
  // a pending reset rather than none, so that RotateStartDelay still writes the configured delay
  // back before the rotation ends.
  if (disp_.anti_aliasing != 0 && f != 0 && (120 % f == 0 || 100 % f == 0) && disp_.status == 1) {
    delay_mode_ = kDelayRotating;
  } else {
    delay_mode_ = delay_mode_ != kDelayNone ? kDelayResetPending : kDelayNone;
  }
}

OrvErr AlspDevice::RotateStartDelay() {
  const int64_t period = EmPeriodNs();
  int64_t next = 0;
  // With a reset pending the configured delay is taken and the mode returns to none; otherwise the
  // next rotated one is, and a result of 0 or less falls back to the configured delay.
  if (delay_mode_ == kDelayResetPending) {
    next = configured_delay_;
    delay_mode_ = kDelayNone;
  } else if (disp_.anti_aliasing != 0) {
    next = RotatedDelay();
  } else {
    ORV_CHIP_LOGE("Trying to rotate start-delay but mode set to disable.");
    return kOrvErrNone;
  }
  if (next <= 0) {
    next = configured_delay_;
  }
  if (!DisplayActive()) {
    return WriteStartDelay(static_cast<uint32_t>(next));
  }
  int64_t d = next - delay_adjust_;
  if (d < 0) {
    d += period;
  }
  if (d > static_cast<int64_t>(kFrame120HzNs) - 1 && disp_.refresh_rate == 120) {
    d -= kFrame120HzNs;
  }
  if (d < 0) {
    ORV_CHIP_LOGE("Start delay shouldn't be less than 0 after adjustment.");
    d = next;
  }
  return WriteStartDelay(static_cast<uint32_t>(d));
}

// ---- Registry ----

OrvErr AlspDevice::InitRegistrySensors() {
  refcount::reffed_ptr<OrvRegistryNode> als;
  // A scale set before (by the factory calibration) stays.
  OrvErr err = ReadLightNode(true, &als);
  if (err != kOrvErrNone) {
    return err;
  }
  ReadEmCycles(als.get());
  err = table_.ParseFromRegistry(als.get());
  if (err == kOrvErrNone) {
    err = lux_filter_.InitFromRegistry(als.get());
  }
  if (err != kOrvErrNone) {
    return err;
  }
  ReadRotationStep(als.get());
  return kOrvErrNone;
}

bool AlspDevice::ApplyLightProp(OrvLightPropChange* change) {
  using Row = OrvLightLiveProp<AlspDevice>;
  constexpr uint8_t kDeviceOnly = Row::kDeviceNodeOnly;
  // The three timing overrides share a writer; `arg` is the one.
  enum : uint8_t { kAtime, kAsp1, kAsp2 };
  auto timing = [](AlspDevice& d, OrvLightPropChange& c) {
    const float us = c.value<float>();
    float ns = -1;
    if (c.err == kOrvErrNone && us >= 0) {
      ns = us * 1000.0f;
      // ATIME is held between one step and its maximum; an ASP time is only capped, so 30,000 us
      // becomes 22,230,664 ns. A removed or negative property leaves -1, which ends the override.
      ns = c.arg == kAtime
               ? std::clamp(ns, static_cast<float>(Timing::kAtimeStepNs), static_cast<float>(Timing::kMaxAtimeNs))
               : std::min(ns, static_cast<float>(kMaxAsp1OverrideNs));
    }
    (c.arg == kAtime ? d.atime_override_ns_ : c.arg == kAsp1 ? d.asp1_override_ns_ : d.asp2_override_ns_) = ns;
    (void)d.DisableLight();  // logged
    OrvErr err = kOrvErrNone;
    // ATIME and ASP2 can be written alone. ASP1 goes through UpdateAlsIntegrationTime because the
    // start delay has to follow it, and so does an override that ended, because the windows have
    // to be chosen again.
    if (ns >= 0 && c.arg == kAtime) {
      err = d.UpdateAtime(static_cast<uint64_t>(ns));
    } else if (ns >= 0 && c.arg == kAsp2) {
      err = d.UpdateAsp(static_cast<uint64_t>(ns), 1);
    } else {
      err = d.UpdateAlsIntegrationTime();
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to update ALS integration time. (%d)", static_cast<int>(err));
    }
    c.restart = true;
  };
  const Row rows[] = {
      {"atime_us_override", Row::kF32, timing, kDeviceOnly | Row::kOnValueOrRemoval, kAtime},
      {"asp1_us_override", Row::kF32, timing, kDeviceOnly | Row::kOnValueOrRemoval, kAsp1},
      {"asp2_us_override", Row::kF32, timing, kDeviceOnly | Row::kOnValueOrRemoval, kAsp2},
  };
  return OrvApplyLightProp(*this, rows, change);
}

void AlspDevice::EndRotation() { delay_mode_ = kDelayNone; }

OrvErr AlspDevice::UpdateDelay() { return UpdateStartDelay(0); }

void AlspDevice::OnAntiAliasing() { UpdateStartDelayMode(); }

void AlspDevice::OnTriggerOverride(uint8_t value) {
  // The bit is changed at once, and a stored override of 0 or 1 makes LightOnEnable keep the
  // choice the next time the light is enabled.
  trigger_override_ = static_cast<int8_t>(value);
  const auto enable = static_cast<uint8_t>(value != 0 ? enable_ | kEnableTrigger : enable_ & ~kEnableTrigger);
  OrvErr err = SetEnable(enable);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set ENABLE. (%d)", static_cast<int>(err));
  }
}

}  // namespace orv::tcs3720
