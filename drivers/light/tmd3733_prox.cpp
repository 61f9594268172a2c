/*
 * Turns the chip's proximity counts into a near or far state and a distance for the sensors.
 * InitProximity programs the front end; OnProximityInterrupt then reads the counts, takes off the
 * crosstalk reference or the baseline, updates prox_state_ and hands out a sample. The calibration
 * objects leave one-shot flags (fresh, done, update_thresholds) that the interrupt consumes to
 * rewrite the chip's thresholds. That rewrite stops the engine, so the handler ends by enabling it
 * again or by passing the turn to the light phase.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/tmd3733_device.h"
#include "drivers/light/tmd3733_internal.h"

namespace orv::tmd3733 {

ORV_CHIP_LOG_MODULE(kDriver);

// ---- Proximity ----

OrvErr AlspDevice::InitProximity() {
  // While the state is unknown, the first sample is judged against the near threshold alone,
  // without hysteresis.
  prox_state_ = kProxUnknown;
  // The start programs 10 mA whatever "vcsel_ma" says; a live change of it reaches the chip.
  RegVal1 pcfg[2];
  VcselMaToPcfg23(kStartVcselMa, pcfg);
  const uint8_t power[2] = {pcfg[0].value, pcfg[1].value};
  const auto mode2 = static_cast<uint8_t>(kPgain1.Prep(Pgain1FromFactor(gain1_)) |
                                          kPgain2.Prep(Pgain2FromFactor(gain2_)) | kProxMode2Fixed);
  // The field holds the count less one, at most 15: 8 pulses give 7, 20 give 15, and both 0 and 1
  // give 0.
  const auto pulse =
      static_cast<uint8_t>(kPulseCount.Prep(pulse_count_ == 0 ? 0 : std::min<uint8_t>(pulse_count_, 16) - 1) |
                           kPulseLen.Prep(PpulseUsToPlen(pulse_len_us_)));
  const uint8_t pers = kPpers.Set(pers_, 0);
  const auto options =
      static_cast<uint8_t>((prox_options_ & ~kOptionsDelayMode) | (vsync_delay_mode_ != 0 ? kOptionsDelayMode : 0));
  const OrvRegBlockStep steps[] = {
      {.reg = kRegPtime, .data = {&skip_count_, 1}, .failure = "Failed to set PTIME. (%d)"},
      {.reg = kRegPcfg2, .data = power, .failure = "Failed to set proximity power parameters. (%d)"},
      {.reg = kRegTkIPtat,
       .data = {&temp_coeff_, 1},
       .failure = "Failed to set TK_I_PTAT. (%d)",
       .shadows = {&tk_i_ptat_}},
      {.reg = kRegProxMode2,
       .data = {&mode2, 1},
       .failure = "Failed to set PRX_MODE2. (%d)",
       .shadows = {&prox_mode2_}},
      {.reg = kRegPulse, .data = {&pulse, 1}, .failure = "Failed to set PRX_PULSE. (%d)", .shadows = {&pulse_reg_}},
      {.reg = kRegPers, .data = {&pers, 1}, .failure = "Failed to clear PPERS. (%d)", .shadows = {&pers_}},
      {.reg = kRegProxOptions,
       .data = {&options, 1},
       .failure = "Failed to set proximity VSYNC delay mode. (%d)",
       .shadows = {&prox_options_}},
  };
  const OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  return UpdateProxDelay();
}

void AlspDevice::MaybeStartCalibration() {
  if (cal_mode_ != 1 && cal_mode_ != 4) {
    return;
  }
  if (baseline_cal_.running != 0 || axtalk_cal_.running != 0) {
    return;
  }
  const uint64_t now = OrvGetCurrentTimeNs();
  // A last_cal_ns_ of 0 means no calibration yet. A clock that reads earlier than the last run
  // ends the wait, so the unsigned subtraction is not done with the larger value on the right.
  if (last_cal_ns_ != 0 && now >= last_cal_ns_ && now - last_cal_ns_ < kCalibrationWindowNs) {
    return;
  }
  // This test reads the chip, so it comes after the ones that cost nothing.
  if (IsHighIr()) {
    return;
  }
  if (cal_mode_ == 4) {
    axtalk_cal_.StartCalibration(true);
  } else {
    baseline_cal_.StartCalibration();
  }
}

bool AlspDevice::IsHighIr() {
  uint8_t bytes[2] = {};
  OrvErr err = bus().Read(kRegVamb, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read vamb data. (%d)", static_cast<int>(err));
    // A failed read counts as normal ambient, so a calibration still starts.
    return false;
  }
  return high_ir_vamb_ <= static_cast<float>(Le16(bytes));
}

float AlspDevice::Distance() const {
  // 0 is a valid override; a negative value means none. An unknown state reports 5, like far.
  if (dist_overwrite_ >= 0.0f) {
    return dist_overwrite_;
  }
  return prox_state_ == kProxNear ? 0.0f : 5.0f;
}

void AlspDevice::OnProximityInterrupt(uint64_t now_ns) {
  prox_activity_ = true;
  struct Read {
    uint8_t reg;
    const char* what;
  } const reads[] = {{kRegPdata, "proximity"}, {kRegTemp, "temp"}, {kRegVamb, "vamb"}};
  uint16_t words[3] = {};
  OrvErr err = kOrvErrNone;
  // The first failed read ends the loop and no sample goes out, but the step at the end of the
  // handler still runs, so one bus error does not end the measuring.
  for (size_t i = 0; i < std::size(reads) && err == kOrvErrNone; i++) {
    uint8_t bytes[2] = {};
    err = bus().Read(reads[i].reg, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read %s data. (%d)", reads[i].what, static_cast<int>(err));
    }
    words[i] = Le16(bytes);
  }
  if (err == kOrvErrNone) {
    const RawProxData data{words[0], words[1], words[2]};
    const bool high = high_ir_vamb_ <= static_cast<float>(data.vamb);
    float v = 0;
    const bool on_chip = OnChipPath();
    if (on_chip) {
      const int32_t offset = axtalk_cal_.axtalk * pulse_count_ * 4;
      // A fresh calibration takes this sample as its zero. With axtalk 3 and 8 pulses the offset
      // is 96; a pdata of 50 makes the reference 146 and v 0, and a later pdata of 90 gives 40
      // times the scale.
      if (std::exchange(axtalk_cal_.fresh, 0) != 0) {
        axtalk_cal_.reference = offset + data.pdata;
      }
      v = pdata_scale_ * static_cast<float>(offset - axtalk_cal_.reference + data.pdata);
      // Comes after the reference is refreshed, because the thresholds are shifted by it.
      if (std::exchange(axtalk_cal_.update_thresholds, 0) != 0) {
        UpdateOnChipProxThresholds(data.pdata);
      }
    } else {
      bool ended = false;
      if (!high) {
        ended = baseline_cal_.IngestData(data, pdata_scale_);
      } else if (baseline_cal_.running != 0) {
        // High ambient: the samples would be wrong; the calibration ends without a result.
        baseline_cal_.sample_index = 0;
        baseline_cal_.cycle_index = 0;
        baseline_cal_.done = 0;
        baseline_cal_.running = 0;
        ended = true;
      }
      v = pdata_scale_ * static_cast<float>(data.pdata) - baseline_cal_.baseline;
      if (std::exchange(baseline_cal_.done, 0) != 0) {
        UpdateOnChipProxThresholds(0);
      }
      if (disp_.status == 0 && ended && ProxMode() != kOrvSensorReportingModeContinuous) {
        SetPpers(1);
      }
    }
    // Runs before the sample is filled, since Distance() reads the state set here.
    UpdateProxState(v, high);
    Sample sample{};
    sample.timestamp_ns = now_ns;
    sample.accuracy = high ? 1 : 4;
    float* s = sample.values;
    s[kProxDistance] = Distance();
    s[kProxValue] = v;
    s[kProxOffset] = on_chip ? static_cast<float>(axtalk_cal_.axtalk) : baseline_cal_.baseline;
    s[kProxPdata] = data.pdata;
    s[kProxReference] = on_chip ? static_cast<float>(axtalk_cal_.reference) : -1.0f;
    // Two settings share one float: 8 pulses of 16 us read as 80016.
    s[kProxPulses] = static_cast<float>(pulse_count_ * 10'000 + pulse_len_us_);
    s[kProxGain1] = gain1_;
    s[kProxDelayNs] = static_cast<float>(prox_delay_ns_);
    s[kProxVsyncHz] = GetConfiguredAndMeasuredVsyncHz();
    // The result falls as the raw word rises: 360 gives about 25.3 and 300 about 66.9.
    s[kProxTemperature] = (static_cast<float>(data.temperature) * -1.465f + 528.0f) / 2.11f + 25.0f;
    s[kProxTkIPtat] = tk_i_ptat_;
    s[kProxVamb] = data.vamb;
    s[kProxBrightness] = disp_.brightness;
    s[kProxLuma] = disp_.luma;
    s[kProxDisplayStatus] = disp_.status;
    s[kProxVcselAndGain2] = vcsel_ma_ * 100.0f + gain2_;
    if (ProximitySensor* prox = prox_.get()) {
      prox->OnSample(sample);
    }
    if (AlspFusionInfoSensor* fusion = fusion_.get()) {
      fusion->OnProxSample(sample);
    }
  }
  if (disp_.status != 0 && DoInterlace()) {
    ToLightPhase();
  } else {
    (void)EnableProximity();  // logged
  }
}

void AlspDevice::UpdateProxState(float value, bool high_ir) {
  const uint32_t before = prox_state_;
  if (high_ir) {
    prox_state_ = kProxFar;
    if (before != kProxFar) {
      ORV_CHIP_LOGD("Prox State: FAR(high IR)");
    }
    return;
  }
  const auto near = static_cast<float>(near_threshold_);
  const auto far = static_cast<float>(far_threshold_);
  // With near 100 and far 60, a value of 80 keeps the near or far state it finds, and gives far
  // when the state is unknown.
  switch (prox_state_) {
    case kProxFar:
      if (value >= near) {
        prox_state_ = kProxNear;
      }
      break;
    case kProxNear:
      if (value <= far) {
        prox_state_ = kProxFar;
      }
      break;
    default:
      prox_state_ = value >= near ? kProxNear : kProxFar;
      break;
  }
  if (prox_state_ != before) {
    ORV_CHIP_LOGD("Prox State: %s", prox_state_ == kProxNear ? "NEAR" : "FAR");
  }
}

// Converts the thresholds from scaled units back to raw counts, the reverse of the value computed
// in OnProximityInterrupt. The scale is a divisor here; UsableScale keeps a 0 from the registry
// out of it.
void AlspDevice::UpdateOnChipProxThresholds(uint16_t pdata) {
  const double scale = pdata_scale_;
  double piht = 0;
  double pilt = 0;
  if (OnChipPath()) {
    const int32_t offset = axtalk_cal_.axtalk * pulse_count_ * 4;
    if (std::exchange(axtalk_cal_.fresh, 0) != 0) {
      axtalk_cal_.reference = offset + pdata;
    }
    const double shift = static_cast<double>(axtalk_cal_.reference) - offset;
    // With scale 0.5, near 100, reference 146 and offset 96 this is 200 + 50 = 250, the count at
    // which the value reaches 100.
    piht = std::trunc(near_threshold_ / scale) + shift;
    pilt = std::trunc(far_threshold_ / scale) + shift;
  } else {
    const double baseline = baseline_cal_.baseline;
    // With baseline 20, near 100 and scale 0.5 this is 240, and 240 * 0.5 - 20 is 100 again.
    piht = std::trunc(std::trunc(baseline + near_threshold_) / scale);
    pilt = std::trunc(std::trunc(baseline + far_threshold_) / scale);
  }
  // Computed values outside the register's 16 bits would wrap and silence the interrupts.
  const uint16_t high = ClampThreshold(piht);
  const uint16_t low = ClampThreshold(pilt);
  (void)DisableProximity();  // logged; the caller enables the engine again
  // Both thresholds go out in one write, the low one first, each with its low byte leading.
  const uint8_t bytes[4] = {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(high),
                            static_cast<uint8_t>(high >> 8)};
  OrvErr err = bus().Write(kRegProxThresholds, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set [PILT, PIHT] (%d)", static_cast<int>(err));
    return;
  }
  // The copies change after a good write, so a failure leaves the last pair that was written.
  pilt_ = low;
  piht_ = high;
  ORV_CHIP_LOGD("[PROX] Thresholds updated to pilt=%d piht=%d", low, high);
}

}  // namespace orv::tmd3733
