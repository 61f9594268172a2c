/*
 * Measures ambient light and prepares each following cycle. InitLight sets thresholds, integration
 * time and gains, then starts the first cycle; from there OnLightInterrupt reads the gains and
 * counts, computes lux and infrared, adjusts the gains, hands out samples and passes control to
 * LightCycleDone. Integration time and maximum gain follow the display's brightness through
 * table_. Shadows such as gains_, pers_ and astep_ must match the chip, as the calculations and
 * the health check rely on them.
 */
#include "drivers/light/tmd3719_device.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "core/orv_text_dump.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/tmd3719_internal.h"
#include "registry/orv_registry_mgr.h"

namespace orv::tmd3719 {

ORV_CHIP_LOG_MODULE(kDriver);

namespace {

// The shortest integration time used for a display row, and the zero point for the sync-delay
// adjustment.
constexpr uint64_t kMinItimeNs = 181'750;
// Used while the display is inactive or hasn't reported yet, and as the divisor for lux while no
// integration time has been set.
constexpr uint64_t kDefaultItimeNs = 25'000'000;

}  // namespace

// ---- Ambient light ----

OrvErr Device::InitLight() {
  high_ir_ = false;
  OrvErr err = bus().Write(kRegAgcEnable, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set AGC_ENABLE. (%d)", Err(err));
    return err;
  }
  // The low threshold is at its maximum and the high one at 0, so no count can lie within the
  // band.
  const uint8_t aixt[6] = {0xFF, 0xFF, 0xFF, 0, 0, 0};
  err = bus().Write(kRegAixt, aixt, sizeof(aixt));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize ALS thresholds. (%d)", Err(err));
    return err;
  }
  ResetLightBand(0xFFFFFF);
  err = UpdateAlsIntegrationTime();
  if (err != kOrvErrNone) {
    return err;
  }
  // Each byte holds two 4-bit gain codes, so multiplying by 0x11 repeats the code: 7 gives 0x77.
  // Without an override (255), every code starts at 5.
  const uint8_t code = gain_override_ != 255 ? static_cast<uint8_t>(gain_override_ * 0x11) : 0x55;
  const uint8_t gains[3] = {code, code, code};
  err = bus().Write(kRegGains, gains, sizeof(gains));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to initialize ALS gain. (%d)", Err(err));
    return err;
  }
  std::memcpy(gains_, gains, sizeof(gains_));
  const uint8_t pers = kApers.Set(pers_, 0);
  err = bus().Write(kRegPers, pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear APERS. (%d)", Err(err));
    return err;
  }
  pers_ = pers;
  ResetMovingAverage();
  // Must be set before UpdateSyncDelay, which applies the integration-time adjustment only while
  // light is running.
  light_running_ = true;
  (void)UpdateSyncDelay();  // logged
  return EnableLight(true);
}

// Returns the factor that scales a count taken at this code to the reference gain, code 8 or 11
// depending on new_gain_ratio_. Below the lowest code with a stored ratio, each step down doubles
// the factor: with 6 as the lowest, code 4 uses code 6's ratio times 4.
float Device::GainRatio(uint8_t channel, uint8_t code) const {
  const uint8_t ref = new_gain_ratio_ != 0 ? 8 : 11;
  const uint8_t lowest = new_gain_ratio_ != 0 ? 6 : 8;
  if (code == ref) {
    return 1.0f;
  }
  if (code >= lowest && code <= kMaxCode) {
    return ratio_[channel][code - 6];
  }
  return ratio_[channel][lowest - 6] * std::ldexp(1.0f, static_cast<int>(lowest) - static_cast<int>(code));
}

// A failed read drops the sample, but the end of the method still runs so that the next cycle gets
// started.
void Device::OnLightInterrupt(uint64_t now_ns) {
  light_activity_ = true;
  if (skip_next_als_) {
    // The cycle measured across a sync-delay change.
    skip_next_als_ = false;
    return;
  }
  bool keep_als = false;
  bool saturated = false;
  bool gains_changed = false;
  RawAlsData raw{};
  uint8_t gains[3] = {};
  OrvErr err = bus().Read(kRegGains, gains, sizeof(gains));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ALS gain values. (%d)", Err(err));
  } else {
    // The chip's gains are taken as the truth. The sample is then treated as measured across a
    // gain change, which normally makes it invalid.
    if (std::memcmp(gains, gains_, sizeof(gains)) != 0) {
      ORV_CHIP_LOGD("Gain doesn't match, copy correct values to the shadow.");
      std::memcpy(gains_, gains, sizeof(gains_));
      gains_changed = true;
    }
    err = bus().Read(kRegAlsData, raw.bytes, sizeof(raw.bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read ALS data registers. (%d)", Err(err));
    }
  }
  if (err == kOrvErrNone) {
    const uint32_t s = GetSaturation();
    uint32_t value[6];
    bool sat[6];
    float count[6];
    for (size_t c = 0; c < 6; c++) {
      value[c] = std::min(raw.Channel(c), s);
      sat[c] = raw.Channel(c) >= s;
      // Lux, infrared and the samples use a quarter of the raw count, while AutoGain and the light
      // band work on raw counts.
      count[c] = static_cast<float>(value[c]) / 4.0f;
    }
    const uint8_t code[4] = {GainCode(0), GainCode(1), GainCode(2), GainCode(3)};
    float ratio[4];
    for (uint8_t c = 0; c < 4; c++) {
      ratio[c] = GainRatio(c, code[c]);
    }
    const double itime = itime_ns_ != 0 ? static_cast<double>(itime_ns_) : static_cast<double>(kDefaultItimeNs);
    double lux = 0;
    for (size_t c = 0; c < 4; c++) {
      lux += static_cast<double>(count[c]) * coef_[c] * ratio[c];
    }
    // Turns the sum into a rate per millisecond, so that lux doesn't depend on the integration
    // time: 25'000'000 ns gives a factor of 0.04 before lux_scale_.
    lux *= lux_scale_ * 1'000'000.0 / itime;
    lux = std::max(lux, 0.0);
    // At code 0 the gain can't go any lower, so a clipped clear channel is reported as the maximum
    // lux and counts as valid.
    const bool clear_sat_at_0 = sat[0] && code[0] == 0;
    if (clear_sat_at_0) {
      lux = max_lux_;
    }
    if (lux_overwrite_ >= 0) {
      lux = lux_overwrite_;
    }
    last_lux_ = static_cast<float>(lux);
    // With the new ratios the reference is code 8; dividing by code 11's ratio brings infrared
    // back to the code 11 scale, so one threshold serves both modes.
    const double n = new_gain_ratio_ != 0 ? ratio_[0][kMaxCode - 6] : 1.0;
    // Wide minus half of clear, scaled for gain and time. Counts of 600 and 400 with a ratio of 1
    // and 25'000'000 ns give 400 * 1000 / 25'000'000 = 0.016.
    const double ir = (count[5] - 0.5 * count[0]) * (ratio[0] / n) * 1000.0 / itime;
    last_ir_ = static_cast<float>(ir);
    // With both channels clipped, their difference says nothing about infrared, so high_ir_ stays
    // as it is and light gets another cycle at a lower gain.
    if (sat[0] && sat[5] && code[0] >= 6) {
      keep_als = true;
    } else {
      const bool high = ir >= high_ir_threshold_ || force_high_ir_ != 0;
      if (high != high_ir_) {
        high_ir_ = high;
        ORV_CHIP_LOGD("%s high-IR (lux=%f clear=%f wide=%f ir=%f).", high ? "Enter" : "Leave", lux, count[0], count[5],
                      ir);
        if (high && ppers() != 0) {
          SetPpers(0);
        }
      }
    }
    if (high_ir_) {
      hir_lux_ = static_cast<float>(lux);
      hir_clear_ = count[0];
      hir_wide_ = count[5];
    }
    // Called on its own line so that it runs even if gains_changed is already true. New gains
    // affect the next cycle; this sample's values were computed with the old codes.
    const bool written = AutoGain(raw);
    gains_changed = gains_changed || written;
    saturated = sat[0] || sat[1] || sat[2] || sat[3];
    // Only valid samples reach the filter, the fusion and last_sample_; others go out with
    // accuracy 2 to the raw sensor alone.
    const bool valid = clear_sat_at_0 || (!saturated && !gains_changed && disp_.status != 4);
    Sample sample{};
    sample.timestamp_ns = now_ns;
    sample.accuracy = valid ? 4 : 2;
    float* v = sample.values;
    v[kLightLux] = static_cast<float>(lux);
    v[kLightClear] = count[0];
    v[kLightRed] = count[1];
    v[kLightGreen] = count[2];
    v[kLightBlue] = count[3];
    v[kLightLeakage] = disp_.leakage;
    v[kLightWide] = count[5];
    v[kLightGainCodes] = GainCodesValue();
    v[kLightItimeNs] = static_cast<float>(itime_ns_);
    // Packs two numbers into one: 500 steps at 120 Hz reads as 500120. The frequency is at most
    // 255, so the last three digits always hold it.
    v[kLightSyncDebug] = debug_enable_ != 0 ? static_cast<float>(sync_reg_ * 1000u + vsync_freq_) : 0.0f;
    v[kLightSlowLux] = static_cast<float>(lux);
    v[kLightIr] = static_cast<float>(ir);
    v[kLightDisplayStatus] = disp_.status;
    v[kLightDbv] = disp_.brightness;
    v[kLightLuma] = disp_.luma;
    // Copied before leakage removal and filtering, so the raw sensor gets the values as measured.
    const Sample raw_copy = sample;
    if (valid) {
      if (disp_.status != 0) {
        // Leakage is removed before filtering, so the filter's history holds only corrected lux;
        // the floor keeps the result from going negative.
        v[kLightLux] = std::max(v[kLightLux] - disp_.leakage, 0.0f);
        FilterLuxSample(&sample);
      }
      if (AlspFusionInfoSensor* f = fusion_.get()) {
        f->OnAlsSample(sample, high_ir_);
      }
      if (als_clients_ != 0 && als_.get() != nullptr && Hands(kAmbientLight)) {
        als_.get()->OnSample(sample);
      }
      if (first_als_pending_) {
        ORV_CHIP_LOGD("First ALS sample (lux:%f), took:%lld ms", v[kLightLux],
                      static_cast<long long>((now_ns - std::min(now_ns, light_start_ns_)) / 1'000'000));
        first_als_pending_ = false;
      }
      last_sample_ = sample;
      last_sample_valid_ = true;
    }
    if (als_clients_ != 0 && raw_.get() != nullptr && Hands(kAmbientLightRaw)) {
      raw_.get()->OnSample(raw_copy);
    }
    light_reading_ = {
        .read = true, .read_ns = now_ns, .valid = valid, .handed = HandedNow(), .sample = sample, .raw = raw_copy};
    if (state_ == kNear00) {
      near00_lux_ = raw_copy.values[kLightLux];
      if (near00_lux_ > 1.0f) {
        SetPpers(0);
      }
    }
  }
  (void)UpdateLightSampling(saturated || gains_changed);  // logged
  // Comes after UpdateLightSampling, which chooses the persistence; the band is needed only when
  // that is nonzero.
  if (apers() != 0 && err == kOrvErrNone) {
    (void)UpdateLightBand(std::min(raw.Channel(0), GetSaturation()), GetSaturation());
  }
  // Light is stopped before its delay moves; LightCycleDone below starts the next cycle.
  if (rotation_mode_ != 0) {
    (void)DisableLight(true);  // logged
    (void)RotateSyncDelay();   // logged
  }
  LightCycleDone(keep_als);
}

bool Device::AutoGain(const RawAlsData& raw) {
  if (gain_override_ != 255) {
    return false;
  }
  const uint32_t s = GetSaturation();
  const uint8_t current[4] = {GainCode(0), GainCode(1), GainCode(2), GainCode(3)};
  uint8_t code[4];
  for (uint8_t c = 0; c < 4; c++) {
    code[c] = GetIdealModGain(std::min(raw.Channel(c), s), current[c], c);
  }
  // The third byte: the modulator's, at the clear channel's code.
  uint8_t bytes[3] = {0, 0, static_cast<uint8_t>(5 | code[0] << 4)};
  PackGainCodes(code, bytes);
  return ChangeGains(bytes, sizeof(bytes));
}

// Picks a channel's next gain code. m is an exclusive limit, so 12 allows codes up to 11. A count
// above 80% of full scale lowers the code by one at once; a low count raises it, usually only
// after five cycles in a row, which keeps the gain from hunting.
uint8_t Device::GetIdealModGain(uint32_t count, uint8_t g, uint8_t channel) {
  const uint32_t s = GetSaturation();
  const uint8_t gp = std::min<uint8_t>(g, kMaxCode);
  int32_t m = max_gain_;
  if (boost_[0] >= 1) {
    // The boost adds to the limit per channel, under a common ceiling: a limit of 6 with a boost
    // of 2 and a ceiling of 12 becomes 8.
    m = std::min<int32_t>(boost_[0], boost_[1 + channel] + m);
  }
  uint8_t& counter = gain_increases_[channel];
  // The present code, lowered if the limit has dropped below it: code 9 with a limit of 6 becomes
  // 5.
  const int32_t keep = std::min<int32_t>(g, m != 0 ? std::min<int32_t>(m, 12) - 1 : 0);
  if (count > static_cast<uint32_t>(0.8 * s)) {
    counter = 0;
    const int32_t low = std::min<int32_t>(gp, m);
    return static_cast<uint8_t>(low <= 0 ? 0 : low - 1);
  }
  if (count < s / 4 && gp + 1 < m) {
    uint8_t candidate = gp;
    uint64_t c = count;
    // Each step doubles the expected count while it stays under a quarter of full scale. With s
    // 1000, count 50, code 4 and limit 12, it goes to 100 and 200 and stops at code 6. A count of
    // 200 can't double, so the code stays; a count of 0 climbs to the limit.
    while (c * 2 < s / 4 && candidate + 1 < m) {
      c *= 2;
      candidate++;
    }
    if (candidate > gp) {
      counter++;
      // The wait is skipped where cycles are rare or time matters: with persistence set, in
      // factory calibration, or before the first sample.
      if (counter >= 5 || apers() != 0 || is_fac_cal_ != 0 || first_als_pending_) {
        counter = 0;
        return static_cast<uint8_t>(std::min(candidate + 1, 12) - 1);
      }
      return static_cast<uint8_t>(std::max(keep, 0));
    }
  }
  counter = 0;
  return static_cast<uint8_t>(std::max(keep, 0));
}

OrvErr Device::UpdateAlsIntegrationTime() {
  uint64_t t = 0;
  if (itime_override_us_ > 0) {
    // The override is in microseconds and takes precedence over the display table.
    t = static_cast<uint64_t>(itime_override_us_ * 1000.0);
    UpdateAlsMaxGain();
    return ApplyIntegrationTime(t);
  }
  if (disp_received_ && DisplayActive()) {
    const size_t row = table_.RowOf(disp_.brightness);
    t = std::max<uint64_t>(static_cast<uint64_t>(std::max(table_.ItimeNs(row), 0)), kMinItimeNs);
    // When the change has to wait, the delayed timer calls this method again, and the time is
    // worked out afresh from the display state at that moment.
    if (!itime_delay_.WriteNow(t, itime_ns_, context()->worker(), &OnDelayedAstepChangeTimer, this, tag())) {
      return kOrvErrNone;
    }
  } else {
    t = kDefaultItimeNs;
  }
  return ApplyIntegrationTime(t);
}

OrvErr Device::ApplyIntegrationTime(uint64_t t) {
  // Skips the register writes and the sync-delay update when nothing changes. itime_ns_ is stored
  // only after both writes succeed, so a failed attempt is repeated on the next call.
  if (t == itime_ns_) {
    return kOrvErrNone;
  }
  OrvErr err = bus().Write(kRegAtime, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set ATIME. (%d)", Err(err));
    return err;
  }
  const uint16_t astep = AstepFor(t);
  err = WriteAstepReg(astep);
  if (err != kOrvErrNone) {
    return err;
  }
  itime_ns_ = t;
  astep_ = astep;
  if (te2_alignment_ == 1) {
    // A longer integration starts earlier by the same amount, since UpdateSyncDelay subtracts this
    // value: 1'181'750 ns moves the start forward by 1'000'000.
    sync_adjust_ns_ = static_cast<int64_t>(t) - static_cast<int64_t>(kMinItimeNs);
    (void)UpdateSyncDelay();  // logged
    ORV_CHIP_LOGD("[ALS]sync_delay_adjustment: %ld", static_cast<long>(sync_adjust_ns_));
  }
  UpdateAlsMaxGain();
  return kOrvErrNone;
}

void Device::OnDelayedAstepChangeTimer(void* ctx) { static_cast<Device*>(ctx)->OnDelayedAstepChangeTimer(); }

void Device::OnDelayedAstepChangeTimer() {
  if (itime_delay_.Fire()) {
    (void)UpdateAlsIntegrationTime();  // logged
  }
}

// 12 is one above the highest code and so means no limit. A brightness row past the table's end
// uses the last row.
void Device::UpdateAlsMaxGain() {
  if (!DisplayActive()) {
    max_gain_ = 12;
    return;
  }
  const size_t row = table_.RowOf(disp_.brightness);
  if (table_.Covers(row)) {
    max_gain_ = static_cast<uint8_t>(std::clamp(table_.max_gain_table[row], 0, 12));
  } else if (table_.row_count > 0) {
    max_gain_ = static_cast<uint8_t>(std::clamp(table_.max_gain_table[table_.row_count - 1], 0, 12));
  } else {
    // An empty table leaves no limit of its own.
    max_gain_ = 12;
  }
}

// A persistence of 1 is chosen only when every condition holds: display off, on-change reporting,
// no proximity client, no rotation and the first sample delivered. Otherwise each cycle must
// interrupt, because interlacing, rotation and gain changes advance from the interrupt.
OrvErr Device::UpdateLightSampling(bool force_every_cycle) {
  const AmbientLightSensor* als = als_.get();
  const bool on_change = als != nullptr && als->reporting_mode() == kOrvSensorReportingModeOnChange;
  const uint8_t apers = rotation_mode_ == 0 && !force_every_cycle && disp_.status == 0 && on_change &&
                                prox_clients_ == 0 && !first_als_pending_
                            ? 1
                            : 0;
  return WriteApers(apers);
}

void Device::FilterLuxSample(Sample* sample) {
  float fast = 0;
  float slow = 0;
  // The input is read before the fast result overwrites the same slot.
  lux_filter_.Filter(sample->values[kLightLux], disp_.status == 2, &fast, &slow);
  sample->values[kLightLux] = fast;
  sample->values[kLightSlowLux] = slow;
}

void Device::SendLastAlsSample() {
  if (!last_sample_valid_) {
    return;
  }
  const uint64_t now = OrvGetCurrentTimeNs();
  // The min keeps the unsigned subtraction from wrapping if the sample is stamped later than now;
  // its age is then 0.
  const auto age = static_cast<long long>((now - std::min(now, last_sample_.timestamp_ns)) / 1'000'000);
  if (static_cast<uint64_t>(age) <= max_sample_age_ms_) {
    ORV_CHIP_LOGD("Send last known sample, age:%lldms lux:%f", age, last_sample_.values[kLightLux]);
    if (AmbientLightSensor* als = als_.get()) {
      als->OnSample(last_sample_);
    }
  } else {
    ORV_CHIP_LOGD("Last sample too old to send, age:%lldms", age);
  }
}
}  // namespace orv::tmd3719
