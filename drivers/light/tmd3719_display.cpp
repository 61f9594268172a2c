/*
 * Keeps the sensor's timing in step with the display and alternates light and proximity cycles. A
 * display update that needs it stops the chip through ENABLE, reprograms the vsync frequency,
 * integration time and burst delay in that order, then restarts whichever measurements have
 * clients. The order matters because the sync and burst calculations read vsync_freq_, and the
 * burst delay also uses burst_correction_ left by the sync calculation. While interlacing, phase_
 * says whose turn it is: 0 for light, 1 for proximity.
 */
#include "drivers/light/tmd3719_device.h"

#include <algorithm>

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

constexpr uint32_t kFrame60Ns = 16'666'666;
// One whole frame at 120 Hz, which is half of a 60 Hz frame.
constexpr uint32_t kHalfFrame120Ns = 8'333'333;

}  // namespace

// ---- Display ----

OrvErr Device::ProcessDisplayInfo(const OrvDispInfoContent& content) {
  // Saved before Take, which can replace the status, so that the comparison below sees the old
  // value.
  const uint8_t status_before = disp_.status;
  OrvAmsDisplay::Change change;
  if (!disp_.Take(content, table_, kOrvChipLogPrefix, &change)) {
    return kOrvErrNone;
  }
  if (change.turned_on) {
    ResetMovingAverage();
  }
  if (disp_.status != status_before) {
    GeneratePavoEventForDisplayStateChange();
  }
  if (change.op_changed) {
    const uint8_t op = disp_.op_hz;
    // Only 60 selects the normal-speed delay; other operating rates use the high-speed one.
    const uint32_t delay = op == 60 ? sync_pair_.normal_speed_ns : sync_pair_.high_speed_ns;
    OrvStatStore(configured_sync_ns_, delay);
    // Setting the current delay along with the configured one drops any offset that rotation had
    // built up.
    current_sync_ns_ = delay;
    ORV_CHIP_LOGD("Apply %s mode ALS delay: %d", op == 60 ? "NS" : "HS", static_cast<int>(delay));
    (void)WriteSyncDelay(configured_sync_ns_);  // logged
  }
  return change.update ? DisplayInfoUpdated() : kOrvErrNone;
}

OrvErr Device::DisplayInfoUpdated() {
  OrvHighPowerMemoryVote vote(this);
  disp_received_ = true;
  // If ENABLE can't be cleared, the reprogramming is skipped and enable_ keeps its old value, but
  // the restart at the end still runs so that measuring goes on.
  OrvErr err = bus().Write(kRegEnable, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to clear ENABLE. (%d)", Err(err));
  } else {
    enable_ = 0;
    err = UpdateVsyncFreq();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to update VSYNC frequency. (%d)", Err(err));
    }
    if (err == kOrvErrNone) {
      err = UpdateAlsIntegrationTime();
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to update ALS integration time. (%d)", Err(err));
      }
    }
    if (err == kOrvErrNone) {
      err = UpdateBurstDelay();
    }
    if (err == kOrvErrNone && !forced_mode_) {
      err = UpdateProxModeByDisplayMode();
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set proximity power mode. (%d)", Err(err));
      }
    }
    // With the display on, both persistence fields go back to 0. pers_ changes only after a good
    // write, since the health check compares the register with it.
    if (err == kOrvErrNone && disp_.status != 0 && pers_ != 0) {
      err = bus().Write(kRegPers, 0);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set PERS. (%d)", Err(err));
      } else {
        pers_ = 0;
      }
    }
  }
  // DoInterlace's condition in two parts: when interlacing is possible but light isn't needed, or
  // it is proximity's turn, proximity alone is started.
  const bool interlaced = disp_.status != 0 && interlacing_ == 1 && prox_clients_ != 0;
  const bool als_needed = is_fac_cal_ == 0 || LightClients();
  if (interlaced) {
    if (als_needed && phase_ == 0) {
      (void)EnableLight(true);  // logged
    } else {
      (void)WriteSyncDelay(configured_sync_ns_);  // logged
      (void)EnableProximity(true);                // logged
    }
  } else if (prox_clients_ == 0) {
    if (LightClients()) {
      (void)EnableLight(true);  // logged
    }
  } else {
    (void)WriteSyncDelay(configured_sync_ns_);  // logged
    (void)EnableProximity(true);                // logged
    if (LightClients() || is_fac_cal_ == 0) {
      (void)EnableLight(true);  // logged
    }
  }
  // Marks both sides as active so that the next watchdog run doesn't take this restart for a stuck
  // sensor.
  light_activity_ = true;
  prox_activity_ = true;
  return err;
}

OrvErr Device::UpdateVsyncFreq() {
  uint32_t f = 0;
  if (vsync_override_ != 0) {
    f = vsync_override_;
  } else if (disp_received_) {
    // A dark display counts as 28 Hz. A refresh rate below 28 is replaced by the operating rate:
    // 10 Hz on a panel operating at 120 gives 120.
    f = disp_.status == 0 ? 28 : (disp_.refresh_rate < 28 ? disp_.op_hz : disp_.refresh_rate);
  }
  vsync_freq_ = static_cast<uint8_t>(std::min<uint32_t>(f, 255));
  OrvErr err = bus().Write(kRegVsyncCfg1, VsyncCfg1For(f));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set VSYNC frequency. (%d)", Err(err));
    return err;
  }
  ChooseRotationMode(true);
  return kOrvErrNone;
}

// rotation_mode_ is 0 for off, 1 for rotating and 2 for stopping. RotateSyncDelay completes a
// stop, either at once with stop_now or at the end of a later light interrupt.
void Device::ChooseRotationMode(bool stop_now) {
  if (anti_aliasing_ != 0 && (vsync_freq_ == 120 || vsync_freq_ == 60) && disp_.status == 1) {
    rotation_mode_ = 1;
  } else if (rotation_mode_ != 0) {
    rotation_mode_ = 2;
    if (stop_now) {
      (void)RotateSyncDelay();  // logged
    }
  }
}

// Converts the time to register steps and sends the low byte first; a negative time becomes 0.
OrvErr Device::WriteSyncDelay(int64_t ns) {
  const uint16_t value = static_cast<uint16_t>(NsToSteps(static_cast<uint64_t>(std::max<int64_t>(ns, 0))));
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  OrvErr err = bus().Write(kRegSyncDelay, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set sync delay (err:%d)", Err(err));
  }
  sync_reg_ = value;
  return err;
}

// Computes the light cycle's delay from the current one, less the integration-time adjustment.
// With em_cycles_ 4, a sub-frame is 4'166'666 ns; if the current and configured delays are
// 2'000'000 and the adjustment 3'000'000, the adjustment exceeds the configured delay, so a
// sub-frame is added and the result is 3'166'666.
OrvErr Device::UpdateSyncDelay() {
  int64_t d = current_sync_ns_;
  if (light_running_ && DisplayActive()) {
    const int64_t frame = em_cycles_ != 0 ? kFrame60Ns / em_cycles_ : 0;
    const int64_t a = sync_adjust_ns_;
    d = (a > static_cast<int64_t>(configured_sync_ns_) ? frame : 0) + (static_cast<int64_t>(current_sync_ns_) - a);
    // At 120 Hz, a delay of a whole frame or more is pulled back by one frame: 9'000'000 becomes
    // 666'667.
    if (d > 8'333'332 && vsync_freq_ == 120) {
      d -= kHalfFrame120Ns;
    }
    if (d < 0) {
      ORV_CHIP_LOGE("Sync delay shouldn't be less than 0 after adjustment.");
      d = current_sync_ns_;
    }
  }
  OrvErr err = WriteSyncDelay(d);
  // Cleared before the early return, so that no correction from an earlier delay survives while
  // interlacing or without a vsync.
  burst_correction_ = 0;
  if (DoInterlace() || vsync_freq_ == 0) {
    return err;
  }
  const int64_t period = 1'000'000'000 / vsync_freq_;
  // The shift from the configured delay, in 1/256 of a vsync period. At 120 Hz, a shift of
  // 1'000'000 ns gives 30, which UpdateBurstDelay subtracts from its chosen value.
  burst_correction_ = static_cast<int32_t>(((d - static_cast<int64_t>(configured_sync_ns_)) * 256) / period);
  return err;
}

OrvErr Device::RotateSyncDelay() {
  if (rotation_mode_ == 2) {
    current_sync_ns_ = configured_sync_ns_;
    rotation_mode_ = 0;
    skip_next_als_ = false;
  } else if (anti_aliasing_ != 0) {
    const uint32_t frame = em_cycles_ != 0 ? kFrame60Ns / em_cycles_ : 0;
    const uint64_t next = static_cast<uint64_t>(current_sync_ns_) + static_cast<uint64_t>(frame) * rotation_step_;
    // The last allowed position is em_cycles_ / 2 - 1 sub-frames past the configured delay. With 8
    // cycles and a step of 1, the offset runs through 0, 1, 2 and 3 sub-frames, then returns to 0.
    const uint64_t limit =
        configured_sync_ns_ + static_cast<uint64_t>(std::max((em_cycles_ >> 1) - 1, 0)) * static_cast<uint64_t>(frame);
    current_sync_ns_ = next <= limit ? static_cast<uint32_t>(next) : configured_sync_ns_;
    skip_next_als_ = true;
  } else {
    ORV_CHIP_LOGE("Trying to rotate sync-delay but mode is set to disable.");
  }
  OrvErr err = UpdateSyncDelay();
  if (!DoInterlace()) {
    burst_update_pending_ = true;
  }
  return err;
}

OrvErr Device::UpdateBurstDelay() {
  int64_t value = -1;
  // DisplayInfoUpdated zeroes enable_ first, so a missing setting there writes 0 to the register
  // instead of returning an error.
  const bool prox_on = (enable_ & kEnableProx) != 0;
  if (delay_override_ >= 0) {
    value = delay_override_;
  } else {
    uint32_t chosen = 0xFFFFFFFF;
    if (vsync_freq_ == 0) {
      chosen = 0;
    } else if (disp_.status == 0) {
      chosen = 0xFFFFFFFF;
    } else if (disp_.status == 2) {
      chosen = burst_aod_;
    } else {
      switch (disp_.refresh_rate) {
        case 30:
          chosen = disp_.op_hz == 60 ? burst_30_2_ : burst_30_;
          break;
        case 60:
          chosen = disp_.op_hz == 60 ? burst_60_2_ : luma_60_.GetBurstDelay(static_cast<int>(disp_.luma));
          break;
        case 90:
          chosen = burst_90_;
          break;
        case 120:
          chosen = luma_120_.GetBurstDelay(static_cast<int>(disp_.luma));
          break;
        default:
          if (prox_on) {
            ORV_CHIP_LOGW("No burst delay setting that matches the current FPS(%d)", disp_.refresh_rate);
          }
          break;
      }
    }
    // Both values mean that no delay is set for this state. With proximity on, the register is
    // left as it was.
    if (chosen == 0xFFFF || chosen == 0xFFFFFFFF) {
      if (prox_on) {
        ORV_CHIP_LOGE("Not valid burst_delay selected for FPS(%d)", disp_.refresh_rate);
        return kOrvErrInvalidArg;
      }
      value = -1;
    } else {
      value = static_cast<int64_t>(chosen) - burst_correction_;
    }
  }
  const auto reg = static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255));
  // Skips a needless bus write; the shadow is also what the health check expects to find in
  // VSYNC_CFG2.
  if (reg == burst_shadow_) {
    return kOrvErrNone;
  }
  OrvErr err = bus().Write(kRegVsyncCfg2, reg);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set burst delay. (%d)", Err(err));
    return err;
  }
  burst_shadow_ = reg;
  return kOrvErrNone;
}

// Outside factory calibration, light counts as needed even without a light client.
bool Device::DoInterlace() const {
  return disp_.status != 0 && interlacing_ == 1 && prox_clients_ != 0 && (is_fac_cal_ == 0 || LightClients());
}

void Device::LightCycleDone(bool keep_als) {
  // keep_als holds the turn on light for another cycle, so proximity waits. On a handover, light
  // is stopped and the plain configured delay written before proximity starts, because light's
  // delay may carry an adjustment or rotation.
  if (DoInterlace() && !keep_als) {
    phase_ = 1;
    (void)DisableLight(true);                   // logged
    (void)WriteSyncDelay(configured_sync_ns_);  // logged
    (void)EnableProximity(true);                // logged
    return;
  }
  (void)EnableLight(true);  // logged
}

void Device::ProxCycleDone() {
  // The handover back restores light's adjusted delay before light starts.
  if (DoInterlace()) {
    phase_ = 0;
    (void)DisableProximity(true);  // logged
    (void)UpdateSyncDelay();       // logged
    (void)EnableLight(true);       // logged
    return;
  }
  (void)EnableProximity(true);  // logged
}
}  // namespace orv::tmd3719
