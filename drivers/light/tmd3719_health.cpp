/*
 * Watches for a sensor that has gone quiet and for registers that no longer hold what the driver
 * wrote. Each watchdog run checks the activity flags, compares the chip with the driver's shadow
 * fields, rewrites what differs and, if anything was wrong, toggles the power bit. The flags are
 * cleared at the end of a run and set again by activity such as a light interrupt, so a flag still
 * clear at the next run means nothing happened in between. Code that writes a checked register
 * must update its shadow too, or the next run puts the old value back.
 */
#include "drivers/light/tmd3719_device.h"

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

// ---- Health ----

void Device::OnWatchdogTimer() {
  bool light_stuck = false;
  bool prox_stuck = false;
  // Silence counts as stuck only with a persistence of 0. With a nonzero one, the sensor may
  // rightly stay quiet while the light holds steady.
  if ((enable_ & kEnableAls) != 0 && !light_activity_ && apers() == 0) {
    light_stuck = true;
    OrvStatAdd(stat_.light_stuck, 1u);
  }
  if ((enable_ & kEnableProx) != 0) {
    if (!prox_activity_ && ppers() == 0) {
      prox_stuck = true;
      OrvStatAdd(stat_.prox_stuck, 1u);
    }
    CheckForProxFlipping();
  }
  // Runs even when a sensor is already known to be stuck, so that wrong registers are rewritten
  // before the power bit is toggled.
  const bool healthy = ChipHealthCheck();
  if (!light_stuck && !prox_stuck && healthy) {
    light_activity_ = false;
    prox_activity_ = false;
    return;
  }
  uint8_t status[8] = {};
  // Read before CyclePon, so that the log shows the chip as it was when stuck.
  const uint8_t enable = ReadStuckRegisters(kRegStatus, status, sizeof(status));
  ORV_CHIP_LOGE("Watchdog[l:%d p:%d s:%d]: status:%x enable:%x/%x!", light_stuck ? 1 : 0, prox_stuck ? 1 : 0,
                healthy ? 0 : 1, status[0], enable, enable_);
  ORV_CHIP_LOGE("Watchdog:status2-8:%x/%x/%x/%x/%x/%x/%x!", status[1], status[2], status[3], status[4], status[5],
                status[6], status[7]);
  CyclePon();
  light_activity_ = false;
  prox_activity_ = false;
}

// Returns false only when a value was read and differed. A failed read returns true and so doesn't
// cause a restart by itself, while a mismatch returns false even once repaired, so that the
// watchdog still toggles power. The counter counts mismatches, whether or not the rewrite worked.
bool Device::CheckRecoverReg1(const char* name, uint8_t reg, RegVal1 expected, uint32_t* counter) {
  uint8_t value = 0;
  OrvErr err = bus().Read(reg, &value, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read %s register (%d).", name, Err(err));
    return true;
  }
  if (value == expected) {
    return true;
  }
  ORV_CHIP_LOGE("HealthCheck-%s misconfigured (%x != %x)", name, value, expected);
  err = bus().Write(reg, expected);
  OrvStatAdd(*counter, 1u);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set %s register. (%d)", name, Err(err));
  }
  return false;
}

// Checks every register even after a mismatch, so one run can repair several. The result is false
// if any of them differed.
bool Device::ChipHealthCheck() {
  bool ok = true;
  uint8_t value = 0;
  OrvErr err = bus().Read(kRegVsyncCfg1, &value, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read VSYNC_CFG1 register (%d).", Err(err));
  } else {
    const uint8_t expected = VsyncCfg1For(vsync_freq_);
    // Only the frequency field is compared, and Set carries the other bits read from the chip into
    // the rewrite.
    if (kVsyncFreq.Get(value) != expected) {
      ORV_CHIP_LOGE("HealthCheck-VSYNC_FREQ misconfigured (%x != %x)", value, expected);
      err = bus().Write(kRegVsyncCfg1, kVsyncFreq.Set(value, expected));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set VSYNC_CFG1 register. (%d)", Err(err));
      }
      OrvStatAdd(stat_.vsync_cfg1_check_failed, 1u);
      ok = false;
    }
  }
  uint8_t aixt[6] = {};
  err = bus().Read(kRegAixt, aixt, sizeof(aixt));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read AIXT values. (%d)", Err(err));
  } else {
    // Both thresholds are 24-bit values with the low byte first: bytes 10, 27, 00 in hex make
    // 0x2710, or 10000.
    const uint32_t low = static_cast<uint32_t>(aixt[0] | aixt[1] << 8 | aixt[2] << 16);
    const uint32_t high = static_cast<uint32_t>(aixt[3] | aixt[4] << 8 | aixt[5] << 16);
    if (low != band_low_ || high != band_high_) {
      ORV_CHIP_LOGE("HealthCheck-AIXT misconfigured (%x/%x != %x/%x)", low, high, band_low_, band_high_);
      const uint8_t bytes[6] = {static_cast<uint8_t>(band_low_),       static_cast<uint8_t>(band_low_ >> 8),
                                static_cast<uint8_t>(band_low_ >> 16), static_cast<uint8_t>(band_high_),
                                static_cast<uint8_t>(band_high_ >> 8), static_cast<uint8_t>(band_high_ >> 16)};
      err = bus().Write(kRegAixt, bytes, sizeof(bytes));
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set AIXT registers. (%d)", Err(err));
      }
      OrvStatAdd(stat_.aixt_check_failed, 1u);
      ok = false;
    }
  }
  uint8_t astep[2] = {};
  err = bus().Read(kRegAstep, astep, sizeof(astep));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ASTEP values. (%d)", Err(err));
  } else if (Le16(astep) != astep_) {
    ORV_CHIP_LOGE("HealthCheck-ASTEP misconfigured (%x != %x)", Le16(astep), astep_);
    const uint8_t bytes[2] = {static_cast<uint8_t>(astep_), static_cast<uint8_t>(astep_ >> 8)};
    err = bus().Write(kRegAstep, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to set ASTEP registers. (%d)", Err(err));
    }
    OrvStatAdd(stat_.astep_check_failed, 1u);
    ok = false;
  }
  err = bus().Read(kRegCfg3, &value, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read CFG3. (%d)", Err(err));
  } else {
    // Only the crosstalk field is forced; the other bits keep the value just read, so a difference
    // can come from that field alone.
    const uint8_t corrected = kCfg3Hxtalk.Set(value, hxtalk_ != 0 ? 1 : 0);
    if (corrected != value) {
      ORV_CHIP_LOGE("HealthCheck-CFG3 misconfigured (%x != %x)", value, corrected);
      err = bus().Write(kRegCfg3, corrected);
      if (err != kOrvErrNone) {
        ORV_CHIP_LOGE("Failed to set CFG3 register. (%d)", Err(err));
      }
      OrvStatAdd(stat_.cfg3_check_failed, 1u);
      ok = false;
    }
  }
  // Built anew on each run, since most expected values are shadows that change at run time. ATIME
  // and AGC_ENABLE are fixed at 0, the value the light code writes to them.
  struct Reg1 {
    const char* name;
    uint8_t reg;
    uint8_t expected;
    uint32_t* counter;
  } const regs[] = {
      {"ATIME", kRegAtime, 0, &stat_.atime_check_failed},
      {"CFG8", kRegCfg8, cfg8_, &stat_.cfg8_check_failed},
      {"INTENAB", kRegIntEnab, intenab_, &stat_.intebab_check_failed},
      {"PERS", kRegPers, pers_, &stat_.pers_check_failed},
      {"PTIME", kRegPtime, ptime_, &stat_.ptime_check_failed},
      {"TRIGGER_MODE", kRegTriggerMode, trigger_mode_, &stat_.trigger_mode_check_failed},
      {"VSYNC_CFG2", kRegVsyncCfg2, burst_shadow_, &stat_.vsync_cfg2_check_failed},
      {"PCFG7", kRegPcfg7, pcfg7_, &stat_.pcfg7_check_failed},
      {"AGC_ENABLE", kRegAgcEnable, 0, &stat_.agc_enable_check_failed},
      {"MEAS_MODE0", kRegMeasMode0, meas_mode0_, &stat_.meas_mode0_check_failed},
      {"PCFG1", kRegPcfg1, pcfg1_, &stat_.pcfg1_check_failed},
  };
  for (const Reg1& r : regs) {
    // The call stands left of && on purpose: with ok first, one mismatch would short-circuit the
    // checks of the remaining registers.
    ok = CheckRecoverReg1(r.name, r.reg, r.expected, r.counter) && ok;
  }
  return ok;
}

void Device::CyclePon() {
  // A running offset calibration is left undisturbed, so in that case a watchdog run repairs
  // registers without toggling power.
  if (poffset_in_progress_) {
    return;
  }
  (void)bus().Write(kRegEnable, static_cast<uint8_t>(enable_ & ~kEnablePon));  // not checked
  (void)bus().Write(kRegEnable, static_cast<uint8_t>(enable_ | kEnablePon));   // not checked
}

// A failed read is treated like a mismatch, so the power bit is toggled in both cases.
void Device::CyclePonIfNeeded() {
  uint8_t value = 0;
  if (bus().Read(kRegEnable, &value, 1) != kOrvErrNone || value != enable_) {
    CyclePon();
  }
}
}  // namespace orv::tmd3719
