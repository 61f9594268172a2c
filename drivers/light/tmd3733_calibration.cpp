/*
 * Finds the offset that proximity readings carry, either by averaging PDATA samples in the driver
 * or by running the chip's own crosstalk calibration. The software way is passive: a start arms
 * it, IngestData feeds it, and it ends itself after its last cycle. The on-chip way switches both
 * sensing engines off, starts the chip, then waits for the calibration interrupt or a one-shot
 * timer, whichever comes first. Both outcomes lead to Finish, or to a limited number of retries.
 * `running` must be cleared before the engines resume or another run starts.
 */
#include <algorithm>
#include <atomic>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/tmd3733_device.h"
#include "drivers/light/tmd3733_internal.h"

namespace orv::tmd3733 {

ORV_CHIP_LOG_MODULE(kDriver);

// ---- Software baseline calibration ----

void ManualBaselineCal::StartCalibration() {
  running = 1;
  sample_index = 0;
  cycle_index = 0;
  // Four cycles of four samples: the calibration ends with the 16th reading.
  samples = 4;
  cycles = 4;
}

void ManualBaselineCal::StartFacCalibration() {
  running = 1;
  sample_index = 0;
  // A single cycle of 30 fills `data` exactly; IngestData would cut a larger count to kMaxSamples.
  samples = 30;
  cycle_index = 0;
  cycles = 1;
}

void ManualBaselineCal::StopCalibration() {
  sample_index = 0;
  cycle_index = 0;
  // An early stop counts as done too. `baseline` then holds the mean of the completed cycles, or
  // its earlier value if none completed.
  done = 1;
  running = 0;
}

bool ManualBaselineCal::IngestData(const RawProxData& pdata, float scale) {
  if (running == 0) {
    return false;
  }
  data[sample_index++] = pdata.pdata;
  // The limit keeps `sample_index` inside `data` whatever `samples` holds. Until the cycle is
  // full, nothing but the buffer changes.
  if (sample_index < std::min<size_t>(samples, kMaxSamples)) {
    return false;
  }
  float sum = 0;
  float max = data[0];
  float min = data[0];
  for (uint8_t i = 0; i < sample_index; i++) {
    sum += data[i];
    max = std::max(max, data[i]);
    min = std::min(min, data[i]);
  }
  const float mean = sum / static_cast<float>(sample_index);
  if (cycle_index == 0) {
    baseline = mean * scale;
    ORV_CHIP_LOGD("[PROX]Initial(full) baseline: %f", baseline);
  } else {
    // Running mean in which each completed cycle weighs the same. With a baseline of 10 after one
    // cycle and a new scaled mean of 14, the result is (14 + 10 * 1) / 2 = 12.
    baseline = (mean * scale + baseline * cycle_index) / static_cast<float>(cycle_index + 1);
    ORV_CHIP_LOGD("[PROX]Updated baseline: %f", baseline);
  }
  ORV_CHIP_LOGD("[PROX]max: %f, min: %f, scale: %f", max, min, scale);
  sample_index = 0;
  cycle_index++;
  if (cycle_index >= cycles) {
    cycle_index = 0;
    done = 1;
    running = 0;
    return true;
  }
  return false;
}

// ---- On-chip crosstalk calibration ----

void OnChipAxTalkCal::CancelTimer() {
  // The member is emptied before Cancel, while the local reference keeps the timer alive through
  // the call. A second call finds nothing to cancel.
  refcount::reffed_ptr<OrvTimer> timer = std::move(timer_);
  if (timer) {
    timer->Cancel();
  }
}

void OnChipAxTalkCal::StartCalibration(bool auto_offset) {
  if (running != 0) {
    ORV_CHIP_LOGW("Cannot start AXTalk calibration, already running");
    return;
  }
  // A start after the driver gave up gets a full set of retries again. OnTimeout calls in with a
  // count below the limit, so its own retries do not reset it.
  if (retries >= kMaxRetries) {
    retries = 0;
  }
  AlspDevice& d = *owner_;
  OrvChipBus& bus = d.bus();
  OrvErr err = bus.Write(AlspDevice::kRegEnable, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to disable sensors for AXTALK calibration. (%d)", static_cast<int>(err));
  } else {
    // The shadow follows the register only after the write succeeded. PON alone is then set, so
    // neither engine measures during the calibration.
    d.enable_ = 0;
    err = d.SetEnable(static_cast<uint8_t>(d.enable_ | AlspDevice::kEnablePon));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to assert PON for AXTALK calibration. (%d)", static_cast<int>(err));
    }
  }
  static constexpr OrvRegStep kSelect[] = {
      {AlspDevice::kRegCalSelect, AlspDevice::kCalSelectAxtalk, "Failed to set the PRX_CAL_SELECT to PRX_AXTALK. (%d)"},
      {AlspDevice::kRegBinSearch, AlspDevice::kBinSearchTarget, "Failed to set the binary search target. (%d)"},
  };
  if (err == kOrvErrNone) {
    err = bus.WriteSteps(kSelect, kOrvChipLogPrefix);
  }
  const uint8_t bit = auto_offset ? kOptionsAutoOffset : 0;
  // The register is written only when the auto-offset bit has to change; the other option bits are
  // kept.
  if (err == kOrvErrNone && (d.prox_options_ & kOptionsAutoOffset) != bit) {
    const auto options = static_cast<uint8_t>((d.prox_options_ & ~kOptionsAutoOffset) | bit);
    err = bus.Write(AlspDevice::kRegProxOptions, options);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set auto offset adjustment. (%d)", static_cast<int>(err));
    } else {
      d.prox_options_ = options;
    }
  }
  if (err == kOrvErrNone) {
    err = bus.Write(AlspDevice::kRegCalib, AlspDevice::kCalibStart);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start AXTALK calibration. (%d)", static_cast<int>(err));
    }
  }
  if (err == kOrvErrNone) {
    err = OrvTimer::AddTimer(OrvChrono::FromNs(kTimeoutNs), OrvTimer::kOneShot, d.context()->worker(),
                             &OnChipAxTalkCal::OnTimeout, this, &timer_, kOrvHeapMain);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start AXTALK timer. (%d)", static_cast<int>(err));
    }
  }
  // Any failed step ends here: the timer and CALIB are cleared and the engines resume, since
  // ENABLE may already have been taken from them.
  if (err != kOrvErrNone) {
    StopCalibration();
    d.ResumeAlsAndProx();
    return;
  }
  running = 1;
}

void OnChipAxTalkCal::StopCalibration() {
  CancelTimer();
  OrvErr err = owner_->bus().Write(AlspDevice::kRegCalib, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to clear CALIB. (%d)", static_cast<int>(err));
  }
  // Cleared even if the CALIB write failed, or every later start would be refused. Resuming the
  // engines is left to the caller.
  running = 0;
}

void OnChipAxTalkCal::UpdateAxtalkValueFromChip() {
  uint8_t bytes[2] = {};
  OrvErr err = owner_->bus().Read(AlspDevice::kRegAxtalk, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read PRX_AXTALK. (%d)", static_cast<int>(err));
    return;
  }
  // Byte 0 is the magnitude and bit 0 of byte 1 the sign: {5, 1} gives -5 and {200, 0} gives 200.
  // A failed read returns earlier and keeps the old value and flags.
  axtalk = static_cast<int16_t>((bytes[1] & 1) != 0 ? -static_cast<int16_t>(bytes[0]) : bytes[0]);
  fresh = 1;
  update_thresholds = 1;
}

void OnChipAxTalkCal::Finish(uint64_t now_ns) {
  StopCalibration();
  UpdateAxtalkValueFromChip();
  ORV_CHIP_LOGD("axtalk result = %d", axtalk);
  retries = 0;
  owner_->last_cal_ns_ = now_ns;
  owner_->ResumeAlsAndProx();
}

void OnChipAxTalkCal::OnCalibrationInterrupt(const RegVal1& calibstat, uint64_t now_ns) {
  if ((calibstat.value & AlspDevice::kCalibStatFinished) != 0 && running != 0) {
    Finish(now_ns);
    return;
  }
  if ((calibstat.value & AlspDevice::kCalibStatOffsetAdjusted) == 0) {
    return;
  }
  // The chip adjusted its offset.
  if (owner_->IsHighIr()) {
    OrvErr err = owner_->bus().Write(AlspDevice::kRegAxtalk, static_cast<uint8_t>(axtalk));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGW("Failed to write PRX_AXTALK. (%d)", static_cast<int>(err));
    }
    return;
  }
  UpdateAxtalkValueFromChip();
  // An adjustment outside a calibration starts one with auto offset on. VAMB is read only for the
  // log, so a failed read does not hold the start back.
  if (running == 0) {
    uint8_t bytes[2] = {};
    OrvErr err = owner_->bus().Read(AlspDevice::kRegVamb, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read vamb data. (%d)", static_cast<int>(err));
    } else {
      ORV_CHIP_LOGD("VAMB Data: %d", Le16(bytes));
    }
    ORV_CHIP_LOGD("Run calibration again to speed up offset adjustment.");
    StartCalibration(true);
  }
}

void OnChipAxTalkCal::OnTimeout() {
  // A timer run that was already due when the calibration ended has nothing left to do.
  if (running == 0) {
    return;
  }
  uint8_t calibstat = 0;
  OrvErr err = owner_->bus().Read(AlspDevice::kRegCalibStat, &calibstat, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("AXTALK calibration timed out and failed to read CALIBSTAT. (%d)", static_cast<int>(err));
    StopCalibration();
    owner_->ResumeAlsAndProx();
    return;
  }
  if ((calibstat & AlspDevice::kCalibStatFinished) == 0) {
    ORV_CHIP_LOGW("AXTALK calibration timed out.");
    StopCalibration();
    owner_->ResumeAlsAndProx();
    if (retries < kMaxRetries) {
      StartCalibration((owner_->prox_options_ & kOptionsAutoOffset) != 0);
      // Counted after the start on purpose. Counting first would hand StartCalibration a 3 on the
      // last retry, which it resets to 0, and the retries would never end. As it stands, one start
      // and three retries make four runs.
      retries++;
    } else {
      ORV_CHIP_LOGW("AXTALK calibration timed out %d times, give up.", kMaxRetries);
    }
    return;
  }
  ORV_CHIP_LOGW("AXTALK calibration timed out but calibration finished.");
  // The finished bit is set although no interrupt was handled, so the result is taken as usual,
  // with the current time in place of the interrupt's.
  Finish(OrvGetCurrentTimeNs());
}

void OnChipAxTalkCal::Clear() {
  if (running != 0) {
    ORV_CHIP_LOGW("Calibration is not finished, please clear the result later.");
    return;
  }
  const uint8_t zero[2] = {0, 0};
  OrvErr err = owner_->bus().Write(AlspDevice::kRegAxtalk, zero, sizeof(zero));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to clear PRX_AXTALK. (%d)", static_cast<int>(err));
    return;
  }
  // Reached only after the chip accepted the zeros, so the driver's value and the register stay
  // equal. The flags are those a reading from the chip sets.
  axtalk = 0;
  fresh = 1;
  update_thresholds = 1;
}

}  // namespace orv::tmd3733
