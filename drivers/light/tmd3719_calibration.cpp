/*
 * Maintains the two corrections proximity readings depend on: a baseline per PDATA channel,
 * averaged from raw samples, and the chip's own POFFSET calibration. DecideBaselineCalibration
 * arms a baseline run, CalibrateBaseline then takes one raw sample per call and works in cycles of
 * cal_per_cycle_ samples, and StopBaselineCalibration ends the run on completion or rejection. A
 * POFFSET run holds both engines off until the calibration interrupt or a one-shot timer ends it.
 * Both endings meet in OnPoffsetCalibrated, which restarts the engines according to the clients
 * present.
 */
#include <algorithm>
#include <utility>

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

// 100 ms, after which OnPoffsetTimeout ends a calibration that no interrupt has ended.
constexpr uint64_t kPoffsetTimeoutNs = 100'000'000;

}  // namespace

// ---- Baselines ----

bool Device::IsLightEnvValidForBaselining() const {
  // high_ir_ vetoes the run outright; otherwise one dim reading is enough, so a high lux value
  // still passes while IR is below its limit.
  return !high_ir_ && (last_lux_ < max_lux_baselining_ || last_ir_ < max_ir_baselining_);
}

void Device::EnableBaselineCalibration() {
  if (auto_baseline_ != 0) {
    cal_active_ = true;
    SetPpers(0);
  }
}

void Device::DecideBaselineCalibration(uint64_t now_ns) {
  // Zero means no baseline has been taken yet and counts as old enough. The min keeps the unsigned
  // difference from wrapping: a last_cal_ns_ later than now_ns gives an age of 0.
  const bool old_enough = last_cal_ns_ == 0 || now_ns - std::min(now_ns, last_cal_ns_) >= kRecalibrateAfterNs;
  if (old_enough && IsLightEnvValidForBaselining() && !high_ir_) {
    EnableBaselineCalibration();
    return;
  }
  ORV_CHIP_LOGD("Skip baseline calibration (since-last:%luns)",
                static_cast<unsigned long>(now_ns - std::min(now_ns, last_cal_ns_)));
  ORV_CHIP_LOGD("lux=%f clear=%f wide=%f ir=%f", hir_lux_, hir_clear_, hir_wide_, last_ir_);
}

// A drop of 20 percent or more counts as too low: from 100, a new value of 79 gives 0.21 and is
// refused, while 85 gives 0.15 and passes. The stored baseline belongs to baseline_mode_, so under
// another mode it is first shifted by hp_offset_[0], up for kHighPower and down otherwise. A
// reference of zero or less refuses nothing, which also avoids the division by zero.
bool Device::TooLow(float new_baseline) const {
  float ref = params_[baseline_mode_].baseline[0];
  if (mode_ != baseline_mode_) {
    ref += mode_ == kHighPower ? hp_offset_[0] : -hp_offset_[0];
  }
  return ref > 0 && (ref - new_baseline) / ref >= 0.2f;
}

// Serves finished and rejected runs alike, and leaves the stored baselines as they are.
void Device::StopBaselineCalibration() {
  cal_active_ = false;
  cal_count_ = 0;
  cal_index_ = 0;
  if (!DisplayActive() && mode_ == kNormal && !forced_mode_) {
    OrvHighPowerMemoryVote vote(this);
    OrvErr err = UpdateProxModeByDisplayMode();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set proximity power mode. (%d)", Err(err));
    }
  }
}

// Returns true only when a full cycle has updated both baselines; while samples are still being
// collected, or after a rejection, it returns false.
bool Device::CalibrateBaseline(const RawProxData& raw) {
  if (!cal_active_) {
    return false;
  }
  // Checked before the store, so the highest buffer slot written is 29 whatever the configured
  // cycle size.
  if (cal_count_ >= cal_per_cycle_ || cal_index_ >= cal_cycles_ || cal_per_cycle_ > 30) {
    ORV_CHIP_LOGW("Incorrect PDATA count or calculation cycle index.");
    cal_count_ = 0;
    cal_index_ = 0;
    return false;
  }
  cal_buf_[0][cal_count_] = raw.pdata0;
  cal_buf_[1][cal_count_] = raw.pdata1;
  cal_count_++;
  if (cal_count_ < cal_per_cycle_) {
    return false;
  }
  const ProxMode m = mode_;
  const bool before = last_cal_ns_ != 0;
  for (uint8_t d = 0; d < 2; d++) {
    const Stats s = StatsOf(cal_buf_[d], cal_count_);
    const float scale = params_[m].scale[d];
    float& baseline = params_[m].baseline[d];
    if (cal_index_ == 0) {
      // The first cycle replaces the baseline instead of averaging into it. Factory calibration
      // skips both plausibility limits here.
      const float nw = s.mean * scale;
      if (nw > baseline_cap_ && is_fac_cal_ == 0) {
        ORV_CHIP_LOGD("New baseline(%f) is too high, discard it.", nw);
        StopBaselineCalibration();
        return false;
      }
      if (d == 0 && before && is_fac_cal_ == 0 && TooLow(nw)) {
        ORV_CHIP_LOGD("New baseline(%f) is too low, discard it.", nw);
        StopBaselineCalibration();
        return false;
      }
      baseline = nw;
      if (d == 0) {
        baseline_mode_ = m;
        if (last_cal_ns_ == 0) {
          // The value 1 marks that a first baseline exists, so the following cycles apply the
          // TooLow check.
          last_cal_ns_ = 1;
        }
      }
      ORV_CHIP_LOGD("[PROX]Initial(full) baseline[%zu]: %f", static_cast<size_t>(d), nw);
      ORV_CHIP_LOGD("[PROX]max: %f, min: %f", s.max, s.min);
      ORV_CHIP_LOGD("[PROX]std_dev: %f, var: %f, scale: %f", s.std_dev, s.var, scale);
    } else {
      const float value = s.mean * scale;
      // A noisy cycle, or one more than 15 above the running baseline, ends the run without being
      // averaged in.
      if (s.std_dev > 15.0f || value - baseline > 15.0f) {
        StopBaselineCalibration();
        return false;
      }
      // Running mean with equal weight per cycle: baseline 10 after two cycles and a new value of
      // 13 give (13 + 10 * 2) / 3 = 11.
      const float nw = (value + baseline * cal_index_) / static_cast<float>(cal_index_ + 1);
      if (d == 0 && before && TooLow(nw)) {
        ORV_CHIP_LOGD("New baseline(%f) is too low, discard it.", nw);
        StopBaselineCalibration();
        return false;
      }
      baseline = nw;
      if (d == 0) {
        baseline_mode_ = m;
        // From the third cycle on the real time is stamped. The floor of 2 keeps it distinct from
        // 0 (no baseline) and 1 (first baseline only).
        if (cal_index_ >= 2) {
          last_cal_ns_ = std::max<uint64_t>(OrvGetCurrentTimeNs(), 2);
        }
      }
      ORV_CHIP_LOGD("[PROX]Updated baseline[%zu]: %f", static_cast<size_t>(d), nw);
      ORV_CHIP_LOGD("[PROX]max: %f, min: %f", s.max, s.min);
      ORV_CHIP_LOGD("[PROX]std_dev: %f, var: %f, scale: %f", s.std_dev, s.var, scale);
    }
  }
  UpdateProximityThresholds();
  ReportPavoProxEvent(1, raw.pdata0, raw.pdata1, params_[m].baseline[0], params_[m].baseline[1]);
  cal_count_ = 0;
  cal_index_++;
  if (cal_index_ >= cal_cycles_) {
    StopBaselineCalibration();
  }
  return true;
}

// Derives high-power baselines from samples already in cal_buf_, with the kHighPower scales, and
// leaves last_cal_ns_ alone so a full calibration stays due as before. cal_count_ must be at least
// 1, because the report takes the newest sample at cal_count_ - 1.
void Device::QuickBaseline() {
  const bool before = last_cal_ns_ != 0;
  float nw[2] = {};
  for (uint8_t d = 0; d < 2; d++) {
    const Stats s = StatsOf(cal_buf_[d], cal_count_);
    const float scale = params_[kHighPower].scale[d];
    nw[d] = s.mean * scale;
    if (nw[d] > baseline_cap_) {
      ORV_CHIP_LOGD("New baseline(%f) is too high, discard it.", nw[d]);
      return;
    }
    if (d == 0 && before && TooLow(nw[d])) {
      ORV_CHIP_LOGD("New baseline(%f) is too low, discard it.", nw[d]);
      return;
    }
    params_[kHighPower].baseline[d] = nw[d];
    if (d == 0) {
      baseline_mode_ = kHighPower;
    }
    ORV_CHIP_LOGD("[PROX]Initial(quick) baseline[%zu]: %f", static_cast<size_t>(d), nw[d]);
    ORV_CHIP_LOGD("[PROX]max: %f, min: %f, scale: %f", s.max, s.min, scale);
  }
  ReportPavoProxEvent(1, cal_buf_[0][cal_count_ - 1], cal_buf_[1][cal_count_ - 1], nw[0], nw[1]);
}

// ---- Front end ----

OrvErr Device::CalibratePoffset() {
  // An earlier run's timer is cancelled first, so it cannot end the new run early.
  refcount::reffed_ptr<OrvTimer> pending = std::move(poffset_timer_);
  if (pending) {
    pending->Cancel();
  }
  const uint8_t enable = enable_;
  static constexpr OrvRegStep kStart[] = {
      {kRegEnable, 0, "Failed to disable sensors for POFFSET calibration. (%d)"},
      {kRegEnable, kEnablePon, "Failed to assert PON for POFFSET calibration. (%d)"},
      {kRegCalib, 1, "Failed to start POFFSET calibration. (%d)"},
  };
  OrvErr err = bus().WriteSteps(kStart, kOrvChipLogPrefix);
  if (err == kOrvErrNone) {
    err = OrvTimer::AddTimer(OrvChrono::FromNs(kPoffsetTimeoutNs), OrvTimer::kOneShot, context()->worker(),
                             &OnPoffsetTimeout, this, &poffset_timer_, kOrvHeapMain);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start POFFSET timer. (%d)", Err(err));
    }
  }
  if (err != kOrvErrNone) {
    refcount::reffed_ptr<OrvTimer> timer = std::move(poffset_timer_);
    if (timer) {
      timer->Cancel();
    }
    (void)bus().Write(kRegCalib, 0);  // the engines come back either way
    (void)SetEnable(enable);
    return err;
  }
  // Records that both engines are off; otherwise SwitchEngine would see their bits as set and skip
  // the restart afterwards.
  enable_ = kEnablePon;
  poffset_in_progress_ = true;
  return kOrvErrNone;
}

void Device::OnPoffsetTimeout(void* ctx) { static_cast<Device*>(ctx)->OnPoffsetTimeout(); }

void Device::OnPoffsetTimeout() {
  if (!poffset_in_progress_) {
    return;
  }
  uint8_t calibstat = 0;
  OrvErr err = bus().Read(kRegCalibStat, &calibstat, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read CALIBSTAT. (%d)", Err(err));
  }
  // A failed read leaves calibstat at 0 and lands here too. The run is ended in every case, since
  // the engines stay off until then.
  if ((calibstat & 0x01) == 0) {
    ORV_CHIP_LOGW("POFFSET calibration timed out.");
  }
  OnPoffsetCalibrated();
}

void Device::OnCalibrationInterrupt(RegVal1 calibstat) {
  if (poffset_in_progress_ && (calibstat & 0x01) != 0) {
    OnPoffsetCalibrated();
  }
}

void Device::OnPoffsetCalibrated() {
  // Must be cleared before the enables below, because SwitchEngine turns nothing on while it is
  // set.
  poffset_in_progress_ = false;
  refcount::reffed_ptr<OrvTimer> timer = std::move(poffset_timer_);
  if (timer) {
    timer->Cancel();
  }
  OrvErr err = bus().Write(kRegCalib, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to clear CALIB. (%d)", Err(err));
  }
  uint8_t two[2] = {};
  err = bus().Read(kRegPoffset0, two, sizeof(two));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read POFFSET0. (%d)", Err(err));
  } else {
    ORV_CHIP_LOGD("POFFSET0 = %#06x", Le16(two));
  }
  err = bus().Read(kRegPoffset1, two, sizeof(two));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read POFFSET1. (%d)", Err(err));
  } else {
    ORV_CHIP_LOGD("POFFSET1 = %#06x", Le16(two));
  }
  // Outside factory calibration the light engine also runs for proximity clients, so it restarts
  // even without a light client.
  if (LightClients() || (prox_clients_ != 0 && is_fac_cal_ == 0)) {
    (void)EnableLight(true);  // logged
  }
  if (prox_clients_ != 0) {
    (void)EnableProximity(true);  // logged
  }
}

// Proximity is stopped while the offsets are zeroed and restarted only if it still has clients.
OrvErr Device::ClearPoffset() {
  (void)DisableProximity(true);  // logged
  const uint8_t zero[2] = {};
  (void)bus().Write(kRegPoffset0, zero, sizeof(zero));  // not checked
  (void)bus().Write(kRegPoffset1, zero, sizeof(zero));  // not checked
  return prox_clients_ != 0 ? EnableProximity(true) : kOrvErrNone;
}

// The mode is spread over two registers, which get the same on/off value; any non-zero hxtalk_
// counts as on.
OrvErr Device::SetHxtalk() {
  const uint8_t on = hxtalk_ != 0 ? 1 : 0;
  const OrvRegStep steps[] = {
      {kRegCfg3, kCfg3Hxtalk.Set(kCfg3Base, on), "Failed to set high-crosstalk mode 1. (%d)"},
      {kRegPcfg1, kProxHxtalk.Set(pcfg1_, on), "Failed to set high-crosstalk mode 2. (%d)", &pcfg1_},
  };
  return bus().WriteSteps(steps, kOrvChipLogPrefix);
}
}  // namespace orv::tmd3719
