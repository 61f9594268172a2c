/*
 * Sets up the ambient light engine and turns each light interrupt into a lux sample.
 * OnLightInterrupt reads the raw channels, computes lux from the present gains and integration
 * time, hands the sample to the sensors, and only then changes gain, sampling or delay for later
 * measurements. The display brightness bounds this loop through table_, which supplies the gain
 * limit and the integration time. A new integration time also shifts the sync delay, so WriteAstep
 * updates both together.
 */
#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/tmd3733_device.h"
#include "drivers/light/tmd3733_internal.h"

namespace orv::tmd3733 {

ORV_CHIP_LOG_MODULE(kDriver);

// ---- Ambient light ----

OrvErr AlspDevice::InitLight() {
  const OrvErr err = ConfigureLight();
  if (err != kOrvErrNone) {
    // The configuration runs with the engines off; the ones that ran before come back.
    const OrvErr restore = bus().Write(kRegEnable, enable_);
    if (restore != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set ENABLE. (%d)", static_cast<int>(restore));
    }
  }
  return err;
}

OrvErr AlspDevice::ConfigureLight() {
  // Keep the order of the entries: the trim select register is written twice, with 0x42 ahead of
  // the first three trims and 0x02 ahead of the last.
  const OrvRegStep steps[] = {
      // The shadow stays: the engines' bits come back with the next enable.
      {kRegEnable, kEnablePon, "Failed to set ENABLE. (%d)"}, {kRegTrimSelect, 0x42, "Failed to set 0xA0. (%d)"},
      {kRegTrim0, 0x51, "Failed to set 0x00. (%d)"},          {kRegTrim1, 0x44, "Failed to set 0x01. (%d)"},
      {kRegTrim2, 0x23, "Failed to set 0x02. (%d)"},          {kRegTrimSelect, 0x02, "Failed to set 0xA0. (%d)"},
      {kRegTrim3, 0xE0, "Failed to set 0xA3. (%d)"},
  };
  OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  err = StartLightBandAndGains();
  if (err != kOrvErrNone) {
    return err;
  }
  uint8_t mod = 0;
  err = bus().Read(kRegModGain4, &mod, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read MOD_GAIN_4. (%d)", static_cast<int>(err));
    return err;
  }
  if (gain_override_ < 0) {
    // Replaces the low four bits with the start code and keeps the high ones: 0xA3 becomes 0xA7.
    // With a gain override the value read is written back unchanged.
    mod = static_cast<uint8_t>((mod & 0xF0) | kStartGainCode);
  }
  err = bus().Write(kRegModGain4, mod);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set MOD_GAIN_4 values. (%d)", static_cast<int>(err));
    return err;
  }
  // Must precede UpdateVsyncDelay(0), which takes its delay from configured_delay_.
  OrvStatStore(configured_delay_, RateDelay());
  (void)UpdateVsyncDelay(0);  // logged; the light runs with the delay the chip holds
  // A non-zero APERS makes the chip interrupt only on thresholds, so it is cleared before the
  // engine starts.
  const uint8_t pers = kApers.Set(pers_, 0);
  err = WritePers(pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear APERS. (%d)", static_cast<int>(err));
    return err;
  }
  lux_filter_.Reset();
  return EnableLight();
}

OrvErr AlspDevice::UpdateAlsMaxGain() {
  if (OffLike()) {
    max_gain_ = kMaxGainCode;
    return kOrvErrNone;
  }
  const int32_t gain = table_.MaxGain(table_.RowOf(disp_.brightness));
  // A negative entry means the brightness isn't covered; max_gain_ then keeps its previous value.
  if (gain < 0) {
    ORV_CHIP_LOGW("The table doesn't cover the brightness(%d).", disp_.brightness);
    return kOrvErrNotFound;
  }
  max_gain_ = static_cast<uint8_t>(std::min<int32_t>(gain, kMaxGainCode));
  return kOrvErrNone;
}

OrvErr AlspDevice::UpdateAlsIntegrationTime() {
  // The 25 ms default serves until a display report arrives and while the display is off-like. A
  // positive override is in microseconds: 1500 becomes 1,500,000 ns.
  uint64_t target = kDisplayOffItimeNs;
  if (astep_us_override_ > 0) {
    target = static_cast<uint64_t>(astep_us_override_ * 1000.0f);
  } else if (disp_received_ && !OffLike()) {
    const int32_t itime = table_.ItimeNs(table_.RowOf(disp_.brightness));
    if (itime <= 0) {
      ORV_CHIP_LOGE("The table doesn't cover the brightness(%d).", disp_.brightness);
      return kOrvErrNotFound;
    }
    target = static_cast<uint64_t>(itime);
    // False means the change isn't written now. The timer later runs this method again, which
    // looks up the brightness of that moment instead of reusing this target.
    if (!itime_delay_.WriteNow(target, itime_ns_, context()->worker(), &OnDelayedAstepChangeTimer, this, tag())) {
      return kOrvErrNone;
    }
  }
  return WriteAstep(target);
}

OrvErr AlspDevice::WriteAstep(uint64_t target_ns) {
  if (target_ns == itime_ns_) {
    return kOrvErrNone;
  }
  const uint16_t reg = Timing::Astep(target_ns);
  OrvErr err = WriteAstepReg(reg);
  if (err != kOrvErrNone) {
    return err;
  }
  // Holds the requested time rather than the register's rounded one, so that the comparison at the
  // top recognises a repeated target.
  itime_ns_ = target_ns;
  astep_reg_ = reg;
  // Has to be set before the delay is rewritten, since AdjustDelay subtracts it. An integration
  // time of 25,000,000 ns gives 24,818,250.
  delay_adjust_ = static_cast<int64_t>(target_ns) - kAdjustBaseNs;
  (void)UpdateVsyncDelay(0);  // logged
  ORV_CHIP_LOGD("[ALS]sync_delay_adjustment: %d", static_cast<int>(delay_adjust_));
  return kOrvErrNone;
}

void AlspDevice::OnDelayedAstepChangeTimer(void* ctx) { static_cast<AlspDevice*>(ctx)->OnDelayedAstepChangeTimer(); }

void AlspDevice::OnDelayedAstepChangeTimer() {
  if (itime_delay_.Fire()) {
    (void)UpdateAlsIntegrationTime();  // logged
  }
}

float AlspDevice::ComputeLux(const float counts[4]) {
  if (itime_ns_ == 0) {
    return 0.0f;
  }
  float sum = 0;
  for (uint8_t ch = 0; ch < 4; ch++) {
    const auto channel = static_cast<OrvLightGainRatios::Channel>(ch);
    sum += ratios_.Ratio(channel, std::min(GainCode(ch), kMaxGainCode), tag()) * coef_[ch] * counts[ch];
  }
  // Scales the sum to an integration time of 1 ms: at 2,000,000 ns the factor is half of
  // lux_scale_. The early return for a zero time protects this division.
  const float lux = sum * (lux_scale_ * 1'000'000.0f / static_cast<float>(itime_ns_));
  return lux < 0.0f ? 0.0f : lux;
}

void AlspDevice::OnLightInterrupt(uint64_t now_ns) {
  light_activity_ = true;
  // Reading the flag also clears it, so one request drops one interrupt.
  if (std::exchange(skip_als_, false)) {
    return;
  }
  uint8_t bytes[16] = {};
  OrvErr err = bus().Read(kRegAlsData, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ALS data registers. (%d)", static_cast<int>(err));
  } else {
    const RawAlsData raw = RawAlsData::FromBytes(bytes);
    const uint32_t saturation = Timing::Saturation(itime_ns_);
    const uint32_t words[5] = {raw.clear, raw.red, raw.green, raw.blue, raw.fifth};
    bool saturated = false;
    float counts[5];
    for (size_t ch = 0; ch < 5; ch++) {
      // The fifth channel is clipped like the others but can't mark the sample as saturated. With
      // a saturation of 4000, a clear word of 5000 becomes 1000.0 and sets the flag.
      saturated = saturated || (ch < 4 && words[ch] >= saturation);
      counts[ch] = static_cast<float>(std::min(words[ch], saturation)) / 4.0f;
    }
    Sample sample{};
    sample.timestamp_ns = now_ns;
    float* v = sample.values;
    const float lux = ComputeLux(counts);
    for (size_t ch = 0; ch < 5; ch++) {
      v[kLightClear + ch] = counts[ch];
    }
    v[kLightGainCodes] = GainCodesValue();
    v[kLightItimeNs] = static_cast<float>(itime_ns_);
    v[kLightDelayNs] = static_cast<float>(written_delay_);
    v[kLightVsyncHz] = GetConfiguredAndMeasuredVsyncHz();
    v[kLightDisplayStatus] = disp_.status;
    v[kLightBrightness] = disp_.brightness;
    v[kLightLuma] = disp_.luma;
    v[kLightSlowLux] = lux;
    v[kLightRawLux] = lux;
    v[kLightLeakage] = disp_.leakage;
    // The overwrite replaces only the main lux value; the raw lux keeps the computed one.
    const float source = lux_overwrite_ >= 0.0f ? lux_overwrite_ : lux;
    v[kLightLux] = source;
    // Runs after the lux and the gain codes are stored, because those must describe the gains this
    // sample was measured with.
    const bool gain_changed = AutoGain(raw, saturation);
    const bool unsettled = saturated || gain_changed;
    sample.accuracy = unsettled ? 2 : 4;
    FilterLux(unsettled, &v[kLightLux], &v[kLightSlowLux]);
    // Saturated samples reach the sensors only in factory calibration. The steps below still run
    // for them, so the gain can come down for the next measurement.
    if (!(saturated && !disp_.is_fac_cal)) {
      if (AmbientLightSensor* als = als_.get()) {
        als->OnSample(sample);
      }
      if (AlspFusionInfoSensor* fusion = fusion_.get()) {
        fusion->OnAlsSample(sample);
      }
    }
    (void)UpdateLightSampling(unsettled);  // logged
    if (kApers.Get(pers_) != 0) {
      (void)UpdateLightBand(raw.clear, saturation);
    }
    // The engine is stopped while the delay changes; the code below starts it or proximity again.
    if (rotation_ != kRotationOff) {
      (void)DisableLight();      // logged
      (void)RotateVsyncDelay();  // logged
    }
  }
  // Also reached when the data read failed, so one bus error doesn't end the measuring.
  if (DoInterlace()) {
    ToProximityPhase();
  } else {
    (void)EnableLight();  // logged
  }
}

bool AlspDevice::AutoGain(const RawAlsData& raw, uint32_t saturation) {
  if (gain_override_ >= 0) {
    return false;
  }
  const auto high = static_cast<uint32_t>(static_cast<float>(saturation) * 0.8f);
  const uint32_t low = saturation / 4;
  const uint32_t words[4] = {raw.clear, raw.red, raw.green, raw.blue};
  uint8_t codes[4];
  for (uint8_t ch = 0; ch < 4; ch++) {
    uint64_t n = words[ch];
    const uint8_t g = std::min(GainCode(ch), kMaxGainCode);
    int32_t cap = max_gain_;
    if (gain_boost_[0] >= 1) {
      // The first boost entry is a ceiling and the others add to the display's limit per channel:
      // a ceiling of 8, a limit of 5 and a boost of 2 give a cap of 7.
      cap = std::min(gain_boost_[0], max_gain_ + gain_boost_[1 + ch]);
    }
    cap = std::clamp<int32_t>(cap, 0, kMaxGainCode);
    int32_t next = g;
    // Above 80% of saturation the gain drops a single code, and between 25% and 80% it stays
    // unless the cap is lower.
    if (n > high) {
      next = std::min<int32_t>(std::max<int32_t>(g - 1, 0), cap);
    } else if (n < low) {
      int32_t code = g;
      // Each code is taken to double the count. With saturation 40000 the low mark is 10000, so a
      // count of 3000 at code 4 goes 6000, 12000 and stops at code 6 if the cap allows. A count of
      // 0 climbs to the cap.
      while (code < cap) {
        code++;
        n *= 2;
        if (n >= low) {
          break;
        }
      }
      next = std::min(code, cap);
    } else {
      next = std::min<int32_t>(g, cap);
    }
    // An increase is made at once where the chip interrupts only on thresholds or the device
    // calibrates in the factory.
    codes[ch] = DebounceGain(static_cast<uint8_t>(next), g, ch, kApers.Get(pers_) != 0 || disp_.is_fac_cal);
  }
  uint8_t gains[2];
  PackGainCodes(codes, gains);
  // On false the method reports no gain change, so the caller doesn't treat the sample as
  // unsettled on that account.
  if (!ChangeGains(gains, sizeof(gains))) {
    return false;
  }
  OrvErr err = bus().Write(kRegModGain4, codes[0]);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set MOD_GAIN_4 values. (%d)", static_cast<int>(err));
    return false;
  }
  return true;
}

}  // namespace orv::tmd3733
