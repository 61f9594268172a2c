/*
 * Turns raw counts from a two-diode proximity chip into near or far samples and keeps the chip's
 * interrupt window matched to the current state. An interrupt leads to a register read, baseline
 * correction, a state decision, new thresholds and then a report to the sensors. Baselines belong
 * to baseline_mode_ while scales belong to mode_, and hp_offset_ bridges the two when they differ.
 * The state routines write thresholds and return the new state without storing it, so the
 * interrupt handler assigns state_ afterwards. Display changes can switch the power mode and drop
 * a running calibration.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "core/orv_text_dump.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/tmd3719_device.h"
#include "drivers/light/tmd3719_internal.h"
#include "registry/orv_registry_mgr.h"

namespace orv::tmd3719 {

ORV_CHIP_LOG_MODULE(kDriver);

namespace {

const char* StateName(uint8_t state) {
  switch (state) {
    case Device::kFar00:
      return "Far00";
    case Device::kNear00:
      return "Near00";
    case Device::kNear01:
      return "Near01";
    case Device::kNear10:
      return "Near10";
    case Device::kNear11:
      return "Near11";
    default:
      return "Unknown";
  }
}

// Relies on the near states being contiguous in the enum, from kNear00 to kNear11. A state added
// between them would count as near here.
bool IsNear(uint8_t state) { return state >= Device::kNear00 && state <= Device::kNear11; }

}  // namespace

// ---- Proximity ----

float Device::Offset(uint8_t diode) const {
  // The baseline was taken in baseline_mode_, so a shift is needed only while the chip runs in the
  // other mode. The interrupt handler subtracts the same amount from its readings: with a baseline
  // of 200 and hp_offset_ of 15, high power works against 215, and normal mode over a high-power
  // baseline works against 185.
  if (mode_ == baseline_mode_) {
    return 0;
  }
  return mode_ == kHighPower ? hp_offset_[diode] : -hp_offset_[diode];
}

uint16_t Device::ThresholdToRegVal(float threshold, uint8_t diode) {
  bool clamped = false;
  // Mixes two parameter sets on purpose: the baseline comes from baseline_mode_, but the scale
  // from mode_. A change to either mode therefore makes register values computed earlier stale.
  const uint16_t value = ThresholdValue(params_[baseline_mode_].baseline[diode], Offset(diode), threshold,
                                        params_[mode_].scale[diode], &clamped);
  if (clamped) {
    ORV_CHIP_LOGE("Threshold %f of diode %d is out of range at scale %f, using %u.", threshold, diode,
                  params_[mode_].scale[diode], value);
  }
  return value;
}

void Device::GetProximityThresholds(ProxThresholds* thr) {
  // The order is far then near for diode 0, then the same for diode 1. It matches the low/high
  // register pairs written from kRegPilt0 and the braces used in SetProximityState.
  thr->v[0] = ThresholdToRegVal(pd_far_[0], 0);
  thr->v[1] = ThresholdToRegVal(pd_near_[0], 0);
  thr->v[2] = ThresholdToRegVal(pd_far_[1], 1);
  thr->v[3] = ThresholdToRegVal(pd_near_[1], 1);
}

namespace {

constexpr const char* kThresholdNames[6] = {"PILT0", "PIHT0", "PILT1", "PIHT1", "PILTR", "PIHTR"};

}  // namespace

// Writes the whole window with proximity stopped and returns with it still stopped. The last pair
// is held at 0 and 0xFFFF, the widest possible window. A failed write is logged and the loop goes
// on to the next register.
void Device::UpdateProximityThresholds(const ProxThresholds& thr) {
  (void)DisableProximity(true);  // logged
  const uint16_t values[6] = {thr.v[0], thr.v[1], thr.v[2], thr.v[3], 0, 0xFFFF};
  for (size_t i = 0; i < 6; i++) {
    // Each threshold takes two consecutive registers, low byte first, which is why the address
    // advances by 2 * i.
    const uint8_t bytes[2] = {static_cast<uint8_t>(values[i]), static_cast<uint8_t>(values[i] >> 8)};
    OrvErr err = bus().Write(static_cast<uint8_t>(kRegPilt0 + 2 * i), bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set %s. (%d)", kThresholdNames[i], Err(err));
    }
  }
  thr_shadow_ = thr;
}

void Device::UpdateProximityThresholds() {
  ProxThresholds thr{};
  GetProximityThresholds(&thr);
  (void)SetProximityState(state_, thr);
}

OrvErr Device::InitProximity() {
  // Starting from kUnknown makes the first classified sample a state change, so the window for the
  // real state gets written then. Until that point the chip runs with the full set of far and near
  // limits.
  state_ = kUnknown;
  prev_state_ = kUnknown;
  ProxThresholds thr{};
  GetProximityThresholds(&thr);
  const uint16_t values[6] = {thr.v[0], thr.v[1], thr.v[2], thr.v[3], 0, 0xFFFF};
  for (size_t i = 0; i < 6; i++) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(values[i]), static_cast<uint8_t>(values[i] >> 8)};
    OrvErr err = bus().Write(static_cast<uint8_t>(kRegPilt0 + 2 * i), bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set %s. (%d)", kThresholdNames[i], Err(err));
      return err;
    }
  }
  thr_shadow_ = thr;
  const ProxParams& p = params_[mode_];
  uint8_t five[5];
  // These five bytes go out as one block from kRegPcfg1: filter, two VCSEL bytes, both gains
  // packed two bits apart, and the pulse count. Their order has to follow the register order.
  five[0] = kProxFilter.Set(pcfg1_, FilterBits(p.filter_len));
  VcselMaToPcfg23(vcsel_ma_, &five[1]);
  five[3] = static_cast<uint8_t>(PgainFromFactor(p.gain[0]) | PgainFromFactor(p.gain[1]) << 2);
  // The register holds the count minus one, so 32 pulses are written as 31. Counts above 256 are
  // capped at 255 in the register, and 0 is kept from wrapping around by writing 0.
  five[4] = static_cast<uint8_t>(pulse_count_ != 0 ? std::min<uint16_t>(pulse_count_, 256) - 1 : 0);
  const uint8_t pcfg7 = kProxPulseLen.Set(pcfg7_, PpulseUsToLen(p.pulse_len_us));
  const uint8_t pers = kPpers.Set(pers_, 0);
  const OrvRegBlockStep steps[] = {
      {.reg = kRegPtime, .data = {&p.skip_count, 1}, .failure = "Failed to set PTIME. (%d)", .shadows = {&ptime_}},
      {.reg = kRegPcfg1,
       .data = five,
       .failure = "Failed to set multiple proximity parameters. (%d)",
       .shadows = {&pcfg1_}},
      {.reg = kRegPcfg7,
       .data = {&pcfg7, 1},
       .failure = "Failed to set proximity pulse length. (%d)",
       .shadows = {&pcfg7_}},
      {.reg = kRegPers, .data = {&pers, 1}, .failure = "Failed to clear PPERS. (%d)", .shadows = {&pers_}},
  };
  const OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  return EnableProximity(true);
}

void Device::ReportProx(const Sample& sample) {
  // The reading is cached before delivery and regardless of who is listening. The proximity sensor
  // gets it only while this device serves kProximity, but the fusion sensor gets it whenever it
  // exists.
  prox_reading_ = {
      .read = true, .read_ns = sample.timestamp_ns, .valid = true, .handed = HandedNow(), .sample = sample};
  if (ProximitySensor* p = prox_.get(); p != nullptr && Hands(kProximity)) {
    p->OnSample(sample);
  }
  if (AlspFusionInfoSensor* f = fusion_.get()) {
    f->OnProxSample(sample);
  }
}

bool Device::ProxClientContinuous() const { return ProxShouldRunInContinuousMode(); }

void Device::OnProximityInterrupt(uint64_t now_ns) {
  prox_activity_ = true;
  Sample sample{};
  sample.timestamp_ns = now_ns;
  sample.accuracy = 4;
  float* v = sample.values;
  v[kProxMode] = mode_;
  if (debug_enable_ != 0) {
    // The -1 values stay in samples reported on the high-IR path, which ends before the data
    // registers are read. Otherwise the raw counts replace them further down.
    v[kProxRaw0] = -1.0f;
    v[kProxRaw1] = -1.0f;
    for (size_t i = 0; i < 4; i++) {
      v[kProxThreshold0 + i] = thr_shadow_.v[i];
    }
    v[kProxBurstDelay] = burst_shadow_;
    v[kProxPpers] = ppers();
    v[kProxLastLux] = last_lux_;
  }
  // A burst delay change is held back until an interrupt arrives, then applied with proximity
  // disabled.
  if (burst_update_pending_) {
    (void)DisableProximity(true);  // logged
    (void)UpdateBurstDelay();      // logged
    burst_update_pending_ = false;
  }
  if (high_ir_ && is_fac_cal_ == 0) {
    // The reading cannot be trusted: far, unreliable.
    if (IsNear(state_)) {
      // SetProximityState still sees the old near state_ here because the assignment happens after
      // it returns. That lets its log step notice the change and print the collected near history.
      prev_state_ = state_;
      ProxThresholds thr{};
      GetProximityThresholds(&thr);
      state_ = SetProximityState(kFar00, thr);
    }
    sample.accuracy = 1;
    v[kProxDistance] = 5.0f;
    v[kProxBaseline0] = params_[baseline_mode_].baseline[0];
    v[kProxBaseline1] = params_[baseline_mode_].baseline[1];
    ReportProx(sample);
    if (cal_active_) {
      StopBaselineCalibration();
    }
    ProxCycleDone();
    return;
  }
  uint8_t bytes[5] = {};
  OrvErr err = bus().Read(kRegProxData, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read proximity data. (%d)", Err(err));
    ProxCycleDone();
    return;
  }
  const RawProxData raw{Le16(&bytes[1]), Le16(&bytes[3])};
  // Two zero counts are dropped only when both the light and proximity status bits are set. With
  // just one bit set, zeros are processed like other data.
  if ((status_reg_ & (kStatusAls | kStatusProx)) == (kStatusAls | kStatusProx) && raw.pdata0 == 0 && raw.pdata1 == 0) {
    ORV_CHIP_LOGW("Both PDATA0 and PDATA1 are 0, skip this data.");
    ProxCycleDone();
    return;
  }
  raw_pdata_[0] = raw.pdata0;
  raw_pdata_[1] = raw.pdata1;
  if (debug_enable_ != 0) {
    v[kProxRaw0] = raw.pdata0;
    v[kProxRaw1] = raw.pdata1;
  }
  // Both light and IR must reach their limits. Strong light with little IR, or the reverse, does
  // not block baselining.
  const bool limits_exceeded = last_lux_ >= max_lux_baselining_ && last_ir_ >= max_ir_baselining_;
  // While last_cal_ns_ is 0 there is no baseline to fall back on, so a calibration in that
  // condition is left running even in the dark.
  if (cal_active_ && last_cal_ns_ != 0 && is_fac_cal_ == 0 && (last_lux_ < 10.0f || high_ir_ || limits_exceeded)) {
    ORV_CHIP_LOGW("Device appears to be covered or in high-IR, cancel baseline calibration.");
    StopBaselineCalibration();
  }
  (void)CalibrateBaseline(raw);
  const uint16_t pdata[2] = {raw.pdata0, raw.pdata1};
  const ProxMode m = mode_;
  const uint8_t b = baseline_mode_;
  float corrected[2] = {};
  for (uint8_t d = 0; d < 2; d++) {
    // With automatic baselining, the baseline of baseline_mode_ is used and shifted if the chip
    // runs in the other mode. For example, high power with scale 2, count 100, baseline 180 and
    // offset 15 gives 200 - 180 - 15 = 5. Without it, each mode uses its own baseline and needs no
    // shift.
    const float base = auto_baseline_ != 0 ? params_[b].baseline[d] : params_[m].baseline[d];
    float c = params_[m].scale[d] * pdata[d] - base;
    if (auto_baseline_ != 0 && m != b) {
      c += m == kHighPower ? -hp_offset_[d] : hp_offset_[d];
    }
    float reported = c;
    v[kProxBaseline0 + d] = base;
    // A single non-negative reading ends the negative run, so the buffer must then fill again from
    // the start. PPERS goes back to 1 if calibration, continuous mode or the display does not call
    // for 0.
    if (c >= 0) {
      neg_count_[d] = 0;
      if (!cal_active_ && !ProxShouldRunInContinuousMode() && disp_.status == 0) {
        SetPpers(1);
      }
    } else if (auto_baseline_ == 0 || cal_active_) {
      if (auto_baseline_ != 0) {
        reported = 0;
      }
    } else if (neg_count_[d] >= 8) {
      const Stats s = StatsOf(neg_buf_[d], 8);
      const float old = params_[b].baseline[d];
      float nw = old + s.mean;
      const float bound = params_[m].factory_baseline[d] * lowest_ratio_;
      if (nw < bound) {
        ORV_CHIP_LOGD("New baseline[%zu] is %f, restore to the lower bound %f", static_cast<size_t>(d), nw, bound);
        nw = bound;
      }
      params_[b].baseline[d] = nw;
      c -= nw - old;
      ORV_CHIP_LOGD("[PROX]Adjusted baseline[%zu]: %f, Lux: %f, IR: %f", static_cast<size_t>(d), nw, last_lux_,
                    last_ir_);
      ORV_CHIP_LOGD("[PROX]max: %f, min: %f, std_dev: %f, var: %f", s.max, s.min, s.std_dev, s.var);
      reported = std::max(c, 0.0f);
      if (!cal_active_ && !ProxShouldRunInContinuousMode() && disp_.status == 0) {
        SetPpers(1);
      }
      neg_count_[d] = 0;
      ReportPavoProxEvent(1, raw.pdata0, raw.pdata1, params_[b].baseline[0], params_[b].baseline[1]);
    } else {
      reported = 0;
      // Readings in strong light or IR are not buffered, so they cannot pull the baseline down.
      // PPERS 0 is the same setting used for calibration and continuous mode.
      if (!high_ir_ && !limits_exceeded) {
        neg_buf_[d][neg_count_[d]++] = c;
        SetPpers(0);
      }
    }
    // The state decision gets the signed value, while the sample may carry a zero in its place.
    corrected[d] = c;
    v[kProxPdata0 + d] = reported;
  }
  // This call already writes the new window to the chip, but state_ keeps its old value until the
  // sample has been reported.
  const ProxState next = GetNextProximityState(raw, corrected[0]);
  if (dist_overwrite_ >= 0) {
    v[kProxDistance] = dist_overwrite_;
  } else if (IsNear(next)) {
    // With PPERS at 0, one near sample is not enough: it is swallowed and the next near sample is
    // accepted. Since the near window is already on the chip, it has to be replaced; from kFar00,
    // for instance, the far window is written back. A far sample rearms the check.
    if (!first_near_skipped_ && ppers() == 0 && is_fac_cal_ == 0) {
      ORV_CHIP_LOGD("Skip the first near sample. Lux=%f, IR=%f", last_lux_, last_ir_);
      first_near_skipped_ = true;
      ProxThresholds thr{};
      GetProximityThresholds(&thr);
      (void)SetProximityState(state_, thr);
      ProxCycleDone();
      return;
    }
    if (state_ == kNear00 && ppers() == 1) {
      ORV_CHIP_LOGD("Near00 PDATA0/1: %f/%f", corrected[0], corrected[1]);
    }
    v[kProxDistance] = 0.0f;
  } else {
    first_near_skipped_ = false;
    v[kProxDistance] = 5.0f;
  }
  if (next == kFar00) {
    near_at_high_lux_ = false;
  } else if (next == kUnknown) {
    sample.accuracy = 1;
    // Backdating last_cal_ns_ makes recalibration due again. It stops at 1 because 0 means that no
    // baseline exists. The flag limits this to once per near episode and is cleared when the state
    // turns far or unknown.
    near_at_high_lux_ = false;
  } else if (IsNear(next) && last_lux_ >= min_lux_false_near_ && !near_at_high_lux_) {
    near_at_high_lux_ = true;
    ORV_CHIP_LOGI("Report Near at Lux:%f, IR:%f, trigger baseline calibration.", last_lux_, last_ir_);
    last_cal_ns_ = now_ns > kRecalibrateAfterNs ? now_ns - kRecalibrateAfterNs : 1;
  }
  ReportProx(sample);
  const ProxState before = state_;
  prev_state_ = state_;
  state_ = next;
  // Only moves into or out of kFar00 count as flips. Near01 to Near10 does not.
  if (flip_armed_ && before != next && (before == kFar00) != (next == kFar00)) {
    flips_++;
  }
  ProxCycleDone();
}

Device::ProxState Device::GetNextProximityState(const RawProxData& raw, float c0) {
  // Hysteresis decides the state: a diode must reach its near limit to become near and fall to its
  // far limit to stop. With limits 300 and 500, a count of 400 changes nothing in either
  // direction. An unchanged state returns early without touching the chip, while a changed one
  // goes through SetProximityState.
  ProxThresholds t{};
  GetProximityThresholds(&t);
  const uint16_t far0 = t.v[0], near0 = t.v[1], far1 = t.v[2], near1 = t.v[3];
  const uint16_t p0 = raw.pdata0, p1 = raw.pdata1;
  ProxState next = state_;
  switch (state_) {
    case kUnknown:
    case kFar00:
    case kNear00:
      // Without a baseline the thresholds carry no meaning, so the state stays unknown. Once one
      // exists, the first sample always settles on a definite state, with kFar00 as the fallback.
      if (state_ == kUnknown && last_cal_ns_ == 0) {
        return state_;
      }
      if (p0 >= near0 && p1 >= near1) {
        next = kNear11;
      } else if (p0 >= near0) {
        next = kNear10;
      } else if (state_ != kNear00 && p1 >= near1) {
        next = kNear01;
      } else if (state_ == kUnknown) {
        next = kFar00;
      } else if (state_ == kFar00) {
        return state_;
      } else if (p1 >= near1) {
        next = kNear01;
      } else if (near00_lux_ > 1.0f || static_cast<float>(near00_far_) > c0) {
        ORV_CHIP_LOGD("LUX(Near00->Far00): %f", near00_lux_);
        near00_lux_ = 0;
        next = kFar00;
      } else {
        return state_;
      }
      break;
    case kNear01:
      if (p0 >= near0 && p1 <= far1) {
        next = kNear10;
      } else if (p0 >= near0) {
        next = kNear11;
      } else if (p1 <= far1) {
        next = kFar00;
      } else {
        return state_;
      }
      break;
    case kNear10:
    case kNear11: {
      // True means that diode 1 counts as near. Coming from Near10 it must first reach near1, but
      // from Near11 it merely has to stay above far1. With limits 200 and 400, a count of 300 is
      // near in the second case and not in the first.
      const bool p1_far = state_ == kNear10 ? p1 >= near1 : p1 > far1;
      if (p0 <= far0 && p1_far) {
        next = kNear01;
      } else if (p0 <= far0) {
        next = p0 >= near00_far_ ? kNear00 : kFar00;
      } else if (state_ == kNear10 && p1 >= near1) {
        next = kNear11;
      } else if (state_ == kNear11 && p1 <= far1) {
        next = kNear10;
      } else {
        return state_;
      }
      break;
    }
    default:
      ORV_CHIP_LOGW("Prox state is incorrect.");
      return state_;
  }
  return SetProximityState(next, t);
}

// Writes a window in which only useful crossings interrupt: a low limit of 0 or a high limit of
// 0xFFFF switches that side off. Near11, for example, watches just the two far limits. kUnknown
// returns before any register write, and storing the result is left to the caller.
Device::ProxState Device::SetProximityState(ProxState next, const ProxThresholds& t) {
  if (next > kNear11) {
    ORV_CHIP_LOGW("Prox state is incorrect.");
    return next;
  }
  LogProxStateChange(next);
  if (next == kUnknown) {
    return next;
  }
  ProxThresholds thr = t;
  const uint16_t far0 = t.v[0], near0 = t.v[1], far1 = t.v[2], near1 = t.v[3];
  switch (next) {
    case kFar00:
      thr = {{0, 0xFFFF, 0, near1}};
      break;
    case kNear00:
      // Runs on entry only. Light sampling is updated because the light level is one of the ways
      // out of Near00, and both diode 0 limits take the same value, so movement either side of it
      // matters.
      if (state_ != kNear00) {
        (void)UpdateLightSampling(true);  // logged
        const uint16_t x = ThresholdToRegVal(near00_far_, 0);
        thr = {{x, x, far1, near1}};
      }
      break;
    case kNear01:
      thr = {{0, near0, far1, 0xFFFF}};
      break;
    case kNear10:
      thr = {{far0, 0xFFFF, 0, near1}};
      break;
    case kNear11:
      thr = {{far0, 0xFFFF, far1, 0xFFFF}};
      break;
    default:
      break;
  }
  UpdateProximityThresholds(thr);
  return next;
}

void Device::LogProxStateChange(ProxState next) {
  if (next == state_) {
    return;
  }
  // Moves among near states are gathered in history_ and printed as one line once near ends, which
  // keeps a wavering object from flooding the log. Past 28 characters a single '!' marks that
  // later moves were dropped.
  if (IsNear(state_) && IsNear(next)) {
    const size_t len = std::strlen(history_);
    if (len < 28) {
      std::snprintf(history_ + len, sizeof(history_) - len, "%d ", next - 2);
    } else if (len < sizeof(history_) - 1 && history_[len - 1] != '!') {
      history_[len] = '!';
      history_[len + 1] = '\0';
    }
    return;
  }
  if (history_[0] != '\0') {
    ORV_CHIP_LOGD("Near:%s", history_);
    history_[0] = '\0';
  }
  ORV_CHIP_LOGD("%s", StateName(next));
}

OrvErr Device::WritePpersDisabled(uint8_t value) {
  (void)DisableProximity(true);  // logged
  const uint8_t pers = kPpers.Set(pers_, value);
  OrvErr err = bus().Write(kRegPers, pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PPERS. (%d)", Err(err));
  } else {
    // The shadow follows successful writes only, so after a failure ppers() still shows the old
    // value and a later request tries again. Proximity is left disabled for the caller to restart.
    pers_ = pers;
    ORV_CHIP_LOGD("[PROX]New PPERS: %d", value);
  }
  return err;
}

void Device::SetPpers(uint8_t value) {
  // The early return avoids stopping and restarting proximity on each sample, as the interrupt
  // handler calls this repeatedly with the same value.
  if (ppers() == value) {
    return;
  }
  (void)WritePpersDisabled(value);  // logged
  if (prox_clients_ != 0) {
    (void)EnableProximity(true);  // logged
  }
}

bool Device::ProxShouldRunInContinuousMode() const {
  const ProximitySensor* p = prox_.get();
  const AlspFusionInfoSensor* f = fusion_.get();
  return (p != nullptr && p->reporting_mode() == kOrvSensorReportingModeContinuous) ||
         (f != nullptr && f->reporting_mode() == kOrvSensorReportingModeContinuous);
}

OrvErr Device::UpdateProximitySampling() {
  const uint8_t target = cal_active_ || ProxShouldRunInContinuousMode() ? 0 : (disp_.status == 0 ? 1 : 0);
  if (target == ppers()) {
    return kOrvErrNone;
  }
  OrvErr err = WritePpersDisabled(target);
  (void)EnableProximity(true);  // logged
  return err;
}

OrvErr Device::SetProxMode(ProxMode m) {
  if (m == mode_) {
    return kOrvErrNone;
  }
  const ProxParams& p = params_[m];
  const OrvRegStep steps[] = {
      {kRegPtime, p.skip_count, "Failed to set PTIME. (%d)", &ptime_},
      {kRegPcfg1, kProxFilter.Set(pcfg1_, FilterBits(p.filter_len)), "Failed to set PROX_FILTER. (%d)", &pcfg1_},
      {kRegPcfg7, kProxPulseLen.Set(pcfg7_, PpulseUsToLen(p.pulse_len_us)),
       "Failed to set proximity pulse length. (%d)", &pcfg7_},
  };
  const OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  // Changed only after every write succeeded, because scales, offsets and thresholds all follow
  // mode_. Thresholds and gains are not written here, so the caller must refresh both.
  mode_ = m;
  return kOrvErrNone;
}

OrvErr Device::WriteProxGains() {
  const ProxParams& p = params_[mode_];
  const uint8_t pgain = static_cast<uint8_t>(PgainFromFactor(p.gain[0]) | PgainFromFactor(p.gain[1]) << 2);
  return bus().Write(kRegPgain, pgain);
}

OrvErr Device::UpdateProxModeByDisplayMode() {
  // PPERS is settled first, since it depends on the display even when the power mode is fixed or
  // held by a calibration.
  if (disp_.status == 0 && !cal_active_ && !ProxShouldRunInContinuousMode()) {
    SetPpers(1);
  } else {
    SetPpers(0);
  }
  if (high_power_only_ != 0) {
    return kOrvErrNone;
  }
  if (cal_active_ && mode_ == kNormal) {
    return kOrvErrNone;
  }
  const ProxMode target = DisplayActive() ? kNormal : kHighPower;
  if (target == mode_) {
    return kOrvErrNone;
  }
  // A high-power calibration cannot continue in normal mode. If samples were gathered but
  // cal_index_ is still 0, QuickBaseline runs before the counters are cleared.
  if (mode_ == kHighPower && cal_active_ && cal_count_ > 0) {
    if (cal_index_ == 0) {
      QuickBaseline();
    }
    cal_active_ = false;
    cal_count_ = 0;
    cal_index_ = 0;
  }
  OrvErr err = SetProxMode(target);
  if (err != kOrvErrNone) {
    return err;
  }
  // Must follow SetProxMode, as the register values are computed with the new mode's scale. It
  // also stops proximity before the gains are written.
  UpdateProximityThresholds();
  err = WriteProxGains();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PGAIN. (%d)", Err(err));
  }
  return err;
}

void Device::ReportPavoProxEvent(uint32_t reason, float pdata0, float pdata1, float baseline0, float baseline1) {
  // A baseline correction, sent as reason 1, starts the flip counting that CheckForProxFlipping
  // evaluates.
  if (reason == 1) {
    flip_armed_ = true;
  }
  OrvPavoServer::OrvPavoProxEvent e{};
  uint8_t two[2] = {};
  OrvErr err = bus().Read(kRegPxavg, two, sizeof(two));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to read PXAVG values. (%d)", Err(err));
  }
  // 65535 marks a value that could not be read; the event is still sent.
  e.pxavg = err == kOrvErrNone ? Le16(two) : 65535;
  err = bus().Read(kRegPbsln, two, sizeof(two));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to read PBSLN values. (%d)", Err(err));
  }
  e.pbsln = err == kOrvErrNone ? Le16(two) : 65535;
  const float pd[2] = {pdata0, pdata1};
  const float base[2] = {baseline0, baseline1};
  float corrected[2];
  for (uint8_t d = 0; d < 2; d++) {
    corrected[d] = params_[mode_].scale[d] * pd[d] - base[d];
    if (mode_ != baseline_mode_) {
      corrected[d] += mode_ == kHighPower ? -hp_offset_[d] : hp_offset_[d];
    }
  }
  e.event_reason = reason;
  e.display_state = disp_.status + 1u;
  e.prev_display_state = disp_.prev_status + 1u;
  e.refresh_rate = disp_.refresh_rate;
  e.brightness = disp_.brightness;
  // Codes 1 and 2 stand for no clients and a running calibration, so the mapped states start at 3,
  // with 0 for an unknown state.
  e.prox_state = prox_clients_ == 0 ? 1 : cal_active_ ? 2 : MapProxStateToPavo(state_);
  e.prev_prox_state = MapProxStateToPavo(prev_state_);
  e.prox_power_mode = mode_ + 1u;
  e.pdata0 = corrected[0];
  e.pdata1 = corrected[1];
  e.baseline0 = baseline0;
  e.baseline1 = baseline1;
  e.lux = last_lux_;
  e.ir = last_ir_;
  e.spare = 0;
  // Taken under the platform's critical-section mutex, called after it is released.
  refcount::reffed_ptr<OrvPavoServer> server = OrvPavoServerMgr::GetPavoServer();
  if (server) {
    server->ReportPavoProxEvent(e);
  }
}

uint32_t Device::MapProxStateToPavo(ProxState state) {
  switch (state) {
    case kFar00:
      return 3;
    case kNear00:
      return 7;
    case kNear01:
      return 4;
    case kNear10:
      return 5;
    case kNear11:
      return 6;
    default:
      return 0;
  }
}

void Device::GeneratePavoEventForDisplayStateChange() {
  auto lit = [](uint8_t s) { return s == 1 || s == 3; };
  // A change is reported when at least one side is status 1 or 3. Going from 0 to 2 is skipped,
  // while 0 to 1 and 1 to 3 both produce an event.
  if (prox_clients_ == 0 || disp_.prev_status == disp_.status || (!lit(disp_.prev_status) && !lit(disp_.status))) {
    return;
  }
  uint8_t bytes[5] = {};
  OrvErr err = bus().Read(kRegProxData, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Cannot read PDATA for display state Pavo event (err:%d)", Err(err));
    return;
  }
  ReportPavoProxEvent(7, Le16(&bytes[1]), Le16(&bytes[3]), params_[baseline_mode_].baseline[0],
                      params_[baseline_mode_].baseline[1]);
}

void Device::CheckForProxFlipping() {
  // After one report, counting stays off until another baseline correction arms it. The counter is
  // cleared on each call, so the threshold applies to flips between two calls.
  if (flip_armed_ && flips_ >= flip_threshold_) {
    ReportPavoProxEvent(3, -1.0f, -1.0f, params_[mode_].baseline[0], params_[mode_].baseline[1]);
    flip_armed_ = false;
  }
  flips_ = 0;
}
}  // namespace orv::tmd3719
