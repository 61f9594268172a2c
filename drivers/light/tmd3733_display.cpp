/*
 * Turns the display state in disp_ into the chip's VSYNC target, sync delays and persistence, and
 * decides which engine runs next. A light delay starts as configured_delay_, goes through
 * AdjustDelay and ends in WriteVsyncDelay, which records it in written_delay_. Rotation is a small
 * state machine: the frequency update picks its state and RotateVsyncDelay acts on it. When light
 * and proximity interlace, phase_ tells which of the two engines owns the current turn.
 */
#include <algorithm>
#include <atomic>

#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/tmd3733_device.h"
#include "drivers/light/tmd3733_internal.h"

namespace orv::tmd3733 {

ORV_CHIP_LOG_MODULE(kDriver);

// ---- Display synchronisation ----

void AlspDevice::OnOperatingRate() {
  (void)WriteVsyncDelay(AdjustDelay(configured_delay_));  // logged
}

OrvErr AlspDevice::BeforeFollowDisplay() {
  OrvErr err = UpdateVsyncFreq();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update VSYNC frequency. (%d)", static_cast<int>(err));
  }
  return err;
}

OrvErr AlspDevice::AfterFollowDisplay() {
  // A brightness that the proximity table doesn't cover ends the update here, so persistence keeps
  // its old value.
  OrvErr err = UpdateProxDelay();
  if (err != kOrvErrNone) {
    return err;
  }
  uint8_t pers = 0;
  bool write = false;
  if (disp_.status == 0) {
    // With display status 0, a field stays as it is for continuous reporting, and PPERS also while
    // the baseline calibration runs; otherwise it becomes 1. With PPERS 0, continuous proximity
    // and on-change light, the result is PPERS 0 and APERS 1.
    const bool keep_ppers = baseline_cal_.running != 0 || ProxMode() == kOrvSensorReportingModeContinuous;
    const bool keep_apers = LightMode() == kOrvSensorReportingModeContinuous;
    const uint8_t ppers = keep_ppers ? kPpers.Get(pers_) : 1;
    const uint8_t apers = keep_apers ? kApers.Get(pers_) : 1;
    pers = kApers.Set(kPpers.Prep(ppers), apers);
    write = pers != pers_;
  } else {
    // Any other status wants both fields at zero, so pers keeps its initial 0 and is written only
    // if the shadow differs.
    write = pers_ != 0;
  }
  if (!write) {
    return kOrvErrNone;
  }
  err = WritePers(pers);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PERS. (%d)", static_cast<int>(err));
  } else {
    ORV_CHIP_LOGD("Updated PERS values PPERS=%d APERS=%d", kPpers.Get(pers), kApers.Get(pers));
  }
  return err;
}

void AlspDevice::ResumeAfterDisplay() {
  ResumeAlsAndProx();
  light_activity_ = true;
  prox_activity_ = true;
}

OrvErr AlspDevice::UpdateVsyncFreq() {
  uint32_t f = vsync_freq_override_;
  // The override wins over the display. Without it, 30 Hz holds until the first display report and
  // 10 Hz while the status is 0. A refresh rate below 10 is replaced by op_hz: 1 Hz with op_hz 120
  // gives 120.
  if (f == 0) {
    if (!disp_received_) {
      f = 30;
    } else if (disp_.status != 0) {
      f = disp_.refresh_rate < 10 ? disp_.op_hz : disp_.refresh_rate;
    } else {
      f = 10;
    }
  }
  const uint16_t target = Timing::VsyncTarget(f);
  OrvErr err = WriteLe16(kRegVsyncTarget, target, "Failed to set VSYNC frequency. (%d)");
  if (err != kOrvErrNone) {
    return err;
  }
  // Stored only after the write succeeded, and before RotationCondition, which reads vsync_freq_.
  vsync_freq_ = f;
  vsync_target_ = target;
  if (RotationCondition()) {
    rotation_ = kRotating;
  } else if (rotation_ != kRotationOff) {
    rotation_ = kRotationEnding;
    (void)RotateVsyncDelay();  // logged
  }
  return kOrvErrNone;
}

bool AlspDevice::RotationCondition() const {
  const uint32_t f = vsync_freq_;
  // The frequency must divide 120 or 100: 60 and 50 pass, 90 leaves remainders of 30 and 10 and
  // fails. The zero test has to stay ahead of the modulo.
  return disp_.anti_aliasing != 0 && f != 0 && (120 % f == 0 || 100 % f == 0) && disp_.status == 1;
}

// Changes the state only. The delay itself is written by the next RotateVsyncDelay, which the
// light interrupt calls while rotation isn't off.
void AlspDevice::UpdateVsyncDelayMode() {
  if (RotationCondition()) {
    rotation_ = kRotating;
  } else if (rotation_ != kRotationOff) {
    rotation_ = kRotationEnding;
  }
}

float AlspDevice::GetConfiguredAndMeasuredVsyncHz() {
  uint8_t bytes[2] = {};
  OrvErr err = bus().Read(kRegVsyncPeriod, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read VSYNC_PERIOD. (%d)", static_cast<int>(err));
    return -1.0f;
  }
  const uint16_t period = Le16(bytes);
  // Rounds up, and a period of 0 counts as 0 Hz. The result packs both rates into one number: 60
  // Hz configured and a period of 6144 (368640 / 6144 = 60) give 60060.
  const uint32_t measured = period != 0 ? (368'640u + period - 1) / period : 0;
  return static_cast<float>(vsync_freq_ * 1000 + measured);
}

uint32_t AlspDevice::AdjustDelay(int64_t x) const {
  if (OffLike()) {
    return static_cast<uint32_t>(std::max<int64_t>(x, 0));
  }
  // A delay shorter than the adjustment goes negative and moves one EM period later. At 120 Hz a
  // result of a full frame or more loses one frame, so 9,000,000 becomes 666,667 ns.
  int64_t d = x - delay_adjust_;
  if (d < 0) {
    d += EmPeriodNs();
  }
  if (d > kFrame120HzNs - 1 && vsync_freq_ == 120) {
    d -= kFrame120HzNs;
  }
  if (d < 0) {
    ORV_CHIP_LOGE("Sync delay shouldn't be less than 0 after adjustment.");
    // One EM period wasn't enough to reach zero, so the unadjusted delay is used, cut off at 0.
    return static_cast<uint32_t>(std::max<int64_t>(x, 0));
  }
  return static_cast<uint32_t>(d);
}

// Zero or less selects configured_delay_, so callers pass 0 to have the current delay written
// again after the adjustment changed.
OrvErr AlspDevice::UpdateVsyncDelay(int64_t delay_ns) {
  return WriteVsyncDelay(AdjustDelay(delay_ns > 0 ? delay_ns : configured_delay_));
}

OrvErr AlspDevice::WriteVsyncDelay(uint32_t delay_ns) {
  OrvErr err = WriteLe16(kRegAlsDelay, Timing::NsToUnits(delay_ns), "Failed to set als vsync delay (err:%d)");
  if (err != kOrvErrNone) {
    return err;
  }
  written_delay_ = delay_ns;
  return kOrvErrNone;
}

OrvErr AlspDevice::WriteProxVsyncDelay(uint32_t delay_ns) {
  return WriteLe16(kRegProxDelay, Timing::NsToUnits(delay_ns), "Failed to set prox vsync delay (err:%d)");
}

OrvErr AlspDevice::UpdateProxDelay() {
  if (OffLike()) {
    return kOrvErrNone;
  }
  const size_t row = table_.RowOf(disp_.brightness);
  // A rate without a column isn't an error and leaves the register alone; a column without a value
  // for this brightness returns kOrvErrNotFound below.
  if (table_.ProxDelayColumn(disp_.refresh_rate, disp_.op_hz) == nullptr) {
    ORV_CHIP_LOGD("No matched prox delay for the refresh rate(%d).", disp_.refresh_rate);
    return kOrvErrNone;
  }
  const int32_t us = table_.ProxDelayUs(row, disp_.refresh_rate, disp_.op_hz);
  ORV_CHIP_LOGD("vsync_delay_usec: %d", us);
  if (us < 0) {
    ORV_CHIP_LOGW("The prox delay table doesn't cover the brightness(%d).", disp_.brightness);
    return kOrvErrNotFound;
  }
  prox_delay_ns_ = static_cast<uint32_t>(us) * 1000u;
  (void)WriteProxVsyncDelay(prox_delay_ns_);  // logged
  return kOrvErrNone;
}

OrvErr AlspDevice::RotateVsyncDelay() {
  const int64_t d = configured_delay_;
  int64_t next = 0;
  // The last step of a rotation restores the configured delay once and switches the state to off.
  if (rotation_ == kRotationEnding) {
    next = d;
    rotation_ = kRotationOff;
  } else if (disp_.anti_aliasing == 0) {
    ORV_CHIP_LOGE("Trying to rotate sync-delay but mode is set to disable.");
    return kOrvErrNone;
  } else {
    next = RotatedDelay();
  }
  if (next <= 0) {
    next = d;
  }
  return WriteVsyncDelay(AdjustDelay(next));
}

bool AlspDevice::DoInterlace() const {
  // During factory calibration interlacing also needs a light client; otherwise a proximity client
  // is enough.
  return disp_.status != 0 && interlacing_ && prox_clients_ != 0 && (!disp_.is_fac_cal || als_clients_ != 0);
}

// The light engine stops before the delay changes. Proximity runs with the configured delay
// unadjusted, and ToLightPhase puts the adjusted one back.
void AlspDevice::ToProximityPhase() {
  phase_ = kPhaseProximity;
  (void)DisableLight();                      // logged
  (void)WriteVsyncDelay(configured_delay_);  // logged
  (void)EnableProximity();                   // logged
}

void AlspDevice::ToLightPhase() {
  phase_ = kPhaseLight;
  (void)DisableProximity();                               // logged
  (void)WriteVsyncDelay(AdjustDelay(configured_delay_));  // logged
  (void)EnableLight();                                    // logged
}

void AlspDevice::ResumeAlsAndProx() {
  if (!AnyClient()) {
    // Without clients the chip powers off, unless the axtalk calibration still needs it.
    if (axtalk_cal_.running == 0) {
      (void)PowerOff();  // logged
    }
    return;
  }
  if (DoInterlace()) {
    if (phase_ == kPhaseProximity) {
      (void)WriteVsyncDelay(configured_delay_);  // logged
      (void)EnableProximity();                   // logged
    } else {
      (void)EnableLight();  // logged
    }
    return;
  }
  if (prox_clients_ != 0) {
    (void)WriteVsyncDelay(configured_delay_);  // logged
    (void)EnableProximity();                   // logged
  }
  if (als_clients_ != 0) {
    (void)EnableLight();  // logged
  }
}

OrvErr AlspDevice::WritePers(uint8_t value) {
  OrvErr err = bus().Write(kRegPers, value);
  if (err == kOrvErrNone) {
    // The shadow follows successful writes only, because other methods compare against it to skip
    // a write.
    pers_ = value;
  }
  return err;
}

OrvErr AlspDevice::UpdateProximitySampling() {
  uint8_t want = 0;
  if (baseline_cal_.running == 0 && ProxMode() != kOrvSensorReportingModeContinuous) {
    want = disp_.status != 0 ? 0 : 1;
  }
  const uint8_t ppers = static_cast<uint8_t>(pers_ >> 4);
  // Only zero against non-zero counts here, so a PPERS of 3 satisfies a wanted 1 and the engine
  // isn't restarted.
  if ((ppers == 0) == (want == 0)) {
    return kOrvErrNone;
  }
  (void)DisableProximity();  // logged
  OrvErr err = WritePers(kPpers.Set(pers_, want));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PERS. (%d)", static_cast<int>(err));
  }
  ORV_CHIP_LOGD("[PROX]New PPERS: %d", want);
  (void)EnableProximity();  // logged
  return err;
}

void AlspDevice::SetPpers(uint8_t ppers) {
  // An unchanged value returns with the engine untouched; a change leaves it disabled.
  if ((pers_ >> 4) == ppers) {
    return;
  }
  (void)DisableProximity();  // logged; the caller enables the engine again
  OrvErr err = WritePers(kPpers.Set(pers_, ppers));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set PPERS. (%d)", static_cast<int>(err));
    return;
  }
  ORV_CHIP_LOGD("[PROX]New PPERS: %d", ppers);
}

}  // namespace orv::tmd3733
