// The TCS3701's proximity: its bring-up, state, sampling and offset calibration.
#include <algorithm>

#include "drivers/common/orv_chip_log.h"
#include "drivers/light/tcs3701_device.h"
#include "drivers/light/tcs3701_internal.h"

namespace orv {

ORV_CHIP_LOG_MODULE(kTcs3701Driver);

using namespace tcs3701_internal;  // the units' shared helpers

// ---- Proximity ----

OrvErr Tcs3701Device::InitProximity() {
  // Proximity that is already in enabled_mask_ is left alone, so a running sensor keeps its state
  // and registers. Otherwise the state starts unknown, and a failed write ends the bring-up before
  // the sensor is enabled.
  if ((enabled_mask_ & 1u << kProximity) != 0) {
    ORV_CHIP_LOGD("Proximity sensor is already enabled.");
    return kOrvErrNone;
  }
  prox_state_ = kProxUnknown;
  uint8_t thresholds[8] = {};
  PutLe16(thresholds, far_);
  PutLe16(thresholds + 4, near_);
  bool long_pulse = false;
  bool halved = false;
  // These two calls also set long_pulse and halved, so they have to run before block1 and block2
  // are built from the flags.
  const uint8_t pulse_code = Tcs3701RegValue::FromPpulseUs(ppulse_us_, &long_pulse).value;
  const uint8_t pcfg2 = kPldrive.Prep(Tcs3701RegValue::FromPldrive0Ma(pldrive_ma_, &halved).value);
  const uint8_t block1[3] = {kCfg14LongPulse.Set(cfg14_, long_pulse ? 1 : 0), kPcfg1Hxtalk.Prep(hxtalk_), pcfg2};
  const Tcs3701Sensor* prox = prox_.get();
  const bool continuous = prox != nullptr && prox->reporting_mode() == kOrvSensorReportingModeContinuous;
  const uint8_t block2[3] = {
      static_cast<uint8_t>(kPgain.Prep(prox_gain_) | kPldriveHalved.Prep(halved ? 1 : 0)),
      static_cast<uint8_t>(kPpulse.Prep(Tcs3701RegValue::FromPpulseCount(ppulse_).value) | kPpulseLen.Prep(pulse_code)),
      kPpers.Set(pers_, continuous ? 0 : 1)};
  const uint8_t cfg3 = kCfg3Hxtalk.Set(kCfg3Base, hxtalk_);
  const OrvRegBlockStep steps[] = {
      {.reg = kRegPthresholds, .data = thresholds, .failure = "Failed to set proximity thresholds. (%d)"},
      {.reg = kRegCfg14,
       .data = block1,
       .failure = "Failed to initialize CFG14, PCFG1, and PCFG2. (%d)",
       .shadows = {&cfg14_}},
      {.reg = kRegPcfg4,
       .data = block2,
       .failure = "Failed to initialize PCFG4, PCFG5, and PPERS. (%d)",
       .shadows = {nullptr, &pcfg5_, &pers_}},
      {.reg = kRegCfg3, .data = {&cfg3, 1}, .failure = "Failed to initialize CFG3. (%d)"},
      {.reg = kRegCalibCfg2, .data = {&kCalibCfg2Value, 1}, .failure = "Failed to initialize CALIBCFG2. (%d)"},
  };
  const OrvErr err = bus().WriteSteps(steps, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  // A zero offset counts as not yet calibrated. In that case the sensor is not enabled here:
  // OnCalibrationFinished, or the last timeout, does it later through ReenableActiveSensors,
  // provided the proximity bit is in enabled_mask_ by then.
  return poffset_ != 0 ? EnableProximity() : CalibrateProximity();
}

// Hysteresis between far_ and near_: with 400 and 800, a reading of 801 is near, 399 is far, and
// 400 to 800 keeps the last state, so a reading that hovers around one threshold doesn't flip it.
// A first reading inside the band, with no state to keep, counts as far.
Tcs3701Device::ProxState Tcs3701Device::GetNextProximityState(uint16_t pdata) const {
  if (pdata > near_) {
    return kProxNear;
  }
  if (pdata < far_) {
    return kProxFar;
  }
  return prox_state_ == kProxUnknown ? kProxFar : static_cast<ProxState>(prox_state_);
}

void Tcs3701Device::OnProximityInterrupt(uint64_t now_ns) {
  uint8_t bytes[2] = {};
  OrvErr err = bus().Read(kRegPdata, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read PDATA. (%d)", Err(err));
    return;
  }
  const uint16_t pdata = Le16(bytes);
  const ProxState next = GetNextProximityState(pdata);
  Tcs3701Sample sample;
  sample.timestamp_ns = now_ns;
  sample.accuracy = 0;
  sample.values[kTcs3701Distance] = next == kProxNear ? 0.0f : 5.0f;
  sample.values[kTcs3701Pdata] = pdata;
  sample.values[kTcs3701Poffset] = poffset_;
  Hand(kProximity, sample);
  prox_state_ = next;
}

OrvErr Tcs3701Device::UpdateProximitySampling() {
  const Tcs3701Sensor* prox = prox_.get();
  const bool continuous = prox != nullptr && prox->reporting_mode() == kOrvSensorReportingModeContinuous;
  const uint8_t ppers = continuous ? 0 : 1;
  // The persistence field in pers_ tells which mode is set, so an unchanged mode costs no restart
  // of the sensor. A real change is written between a disable and an enable, and only that write's
  // result is returned.
  if (kPpers.Get(pers_) == ppers) {
    return kOrvErrNone;
  }
  pers_ = kPpers.Set(pers_, ppers);
  (void)DisableProximity(true);  // logged
  OrvErr err = bus().Write(kRegPers, pers_);
  (void)EnableProximity();  // logged
  return err;
}

void Tcs3701Device::CancelCalibTimer() {
  if (calib_timer_) {
    calib_timer_->Cancel();
    calib_timer_ = nullptr;
  }
}

OrvErr Tcs3701Device::CalibrateProximity() {
  ORV_CHIP_LOGD("Calibrating proximity offset.");
  CancelCalibTimer();
  // ENABLE is cut down to PON for the calibration, which stops the light too; the old value is
  // kept to put both the shadow and the chip back if the start fails.
  const uint8_t saved = enable_;
  static constexpr OrvRegStep kStart[] = {
      {kRegEnable, 0, "Failed to disable sensors for calibration. (%d)"},
      {kRegEnable, kPon, "Failed to assert PON for calibration. (%d)"},
      {kRegCalib, 1, "Failed to start proximity offset calibration. (%d)"},
  };
  OrvErr err = bus().WriteSteps(kStart, kOrvChipLogPrefix);
  if (err == kOrvErrNone) {
    enable_ = kPon;
    err = OrvTimer::AddTimer(OrvChrono::FromNs(kCalibTimeoutNs), OrvTimer::kOneShot, context()->worker(),
                             &OnCalibrationTimeout, this, &calib_timer_, kOrvHeapLowPower);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start calibration timeout timer. (%d)", Err(err));
    }
  }
  if (err != kOrvErrNone) {
    CancelCalibTimer();
    (void)bus().Write(kRegCalib, 0);  // best effort: the start failed already
    enable_ = saved;
    (void)WriteEnable(enable_);  // best effort, as above
    return err;
  }
  calibrating_ = 1;
  return kOrvErrNone;
}

void Tcs3701Device::OnCalibrationTimeout(void* ctx) { static_cast<Tcs3701Device*>(ctx)->OnCalibrationTimeout(); }

void Tcs3701Device::OnCalibrationTimeout() {
  if (calibrating_ == 0) {
    return;
  }
  // CALIBSTAT is read before the timeout is believed: with bit 0 set the calibration did finish
  // and only its interrupt was missed or late, so the result is used.
  uint8_t calibstat = 0;
  OrvErr err = bus().Read(kRegCalibStat, &calibstat, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read CALIBSTAT. (%d)", Err(err));
  } else if ((calibstat & 0x01) != 0) {
    OnCalibrationFinished();
    return;
  }
  ORV_CHIP_LOGW("Calibration timed out.");
  calib_attempts_++;
  err = bus().Write(kRegCalib, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to clear START_OFFSET_CALIB. (%d)", Err(err));
  }
  // The first and second timeouts start the calibration again and the third gives up. The one-shot
  // timer has fired by now, so its reference is just dropped, and the sensors go back on with the
  // offset held before.
  if (calib_attempts_ > 2) {
    calib_attempts_ = 0;
    calibrating_ = 0;
    calib_timer_ = nullptr;
    ReenableActiveSensors();
    return;
  }
  (void)CalibrateProximity();  // logged
}

void Tcs3701Device::EndCalibration() {
  calibrating_ = 0;
  calib_attempts_ = 0;
  CancelCalibTimer();
  OrvErr err = bus().Write(kRegCalib, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to clear CALIB register. (%d)", Err(err));
  }
}

void Tcs3701Device::OnCalibrationFinished() {
  // Ending first clears calibrating_, so a timeout or a second interrupt that follows finds
  // nothing to do. If POFFSET can't be read, the old offset stays and the sensors are enabled all
  // the same.
  EndCalibration();
  uint8_t bytes[2] = {};
  OrvErr err = bus().Read(kRegPoffset, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read POFFSET. (%d)", Err(err));
  } else {
    poffset_ = Le16(bytes);
    ORV_CHIP_LOGD("POFFSET = %#06x", poffset_);
  }
  ReenableActiveSensors();
}

void Tcs3701Device::CancelCalibration() {
  if (calibrating_ != 0) {
    // The calibration is the proximity's: without it, neither a timeout nor a retry may power the
    // chip up again.
    EndCalibration();
    ReenableActiveSensors();
  }
}

void Tcs3701Device::OnCalibrationInterrupt(uint8_t calibstat) {
  if (calibrating_ != 0 && (calibstat & 0x01) != 0) {
    OnCalibrationFinished();
  }
}

void Tcs3701Device::ReenableActiveSensors() {
  // Light is brought back as well as proximity because the calibration took ENABLE down for both.
  // Either of the two light bits is enough, and one EnableLight serves both.
  if ((enabled_mask_ & 1u << kProximity) != 0) {
    (void)EnableProximity();  // logged
  }
  if ((enabled_mask_ & (1u << kAmbientLight | 1u << kAmbientLightRaw)) != 0) {
    (void)EnableLight();  // logged
  }
}

}  // namespace orv
