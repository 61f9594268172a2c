#include "sim/orv_sim_lsm6dsv.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "sim/orv_sim_st_imu_parts.h"

namespace orv {

namespace {

constexpr uint8_t kCtrl3Reset = 0x01;
constexpr uint8_t kCtrl3Default = 0x44;
constexpr uint8_t kDefaultStateDoneBit = 0x20;
constexpr uint8_t kGyroSleep = 4;
// Grid periods (in oscillator steps) of the output-data-rate codes 0..12.
constexpr uint32_t kCoefficients[13] = {0, 3840, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1};
// The temperature's data rate (60 Hz) while either sensor runs.
constexpr uint32_t kTempCoefficient = 128;
// The banked registers' values after a reset, nonzero where the default state clears bits.
constexpr struct {
  uint8_t bank;
  uint8_t reg;
  uint8_t value;
} kBanked[] = {{OrvSimLsm6dsv::kBankEmbedded, 0x38, 0x81},
               {OrvSimLsm6dsv::kBankEmbedded, 0x39, 0x81},
               {OrvSimLsm6dsv::kBankEmbedded, 0x65, 0x3F},
               {OrvSimLsm6dsv::kBankEsp, OrvSimLsm6dsv::kRegEsp, 0x00}};

// Accelerometer sensitivity in mg per word by FS_XL (CTRL8 bits 1..0): +-2, 4, 8, 16 g.
constexpr double kAccelMg[4] = {0.061, 0.122, 0.244, 0.488};
// Gyroscope sensitivity in mdps per word by FS_G (CTRL6 bits 3..0): 125 to 4000 dps.
constexpr double kGyroMdps[6] = {4.375, 8.75, 17.5, 35.0, 70.0, 140.0};

}  // namespace

OrvSimLsm6dsv::OrvSimLsm6dsv(uint8_t who_am_i) : who_am_i_(who_am_i) {
  {
    OrvLockGuard lock(model_mutex_);
    tick_epoch_ns_ = OrvGetCurrentTimeNs();
    for (const auto& b : kBanked) {
      (b.bank == kBankEmbedded ? embedded_ : esp_)[b.reg] = b.value;
    }
  }
  SetResetValue(kRegWhoAmI, who_am_i);
  SetResetValue(kRegCtrl3, kCtrl3Default);
  SetResetValue(kRegInternalFreq, 0);
  InstallHooks();
}

// ---- Set-up ----

void OrvSimLsm6dsv::SetSource(Sensor sensor, Source source) {
  OrvLockGuard lock(model_mutex_);
  sources_[sensor] = std::move(source);
  physical_[sensor].reset();
}

void OrvSimLsm6dsv::SetPhysical(Sensor sensor, Si value) {
  OrvLockGuard lock(model_mutex_);
  physical_[sensor] = value;
}

void OrvSimLsm6dsv::SetSelfTestOffset(Sensor sensor, Vec offset) {
  OrvLockGuard lock(model_mutex_);
  if (sensor != kTemp) {
    self_test_offset_[sensor] = offset;
  }
}

void OrvSimLsm6dsv::SetOscillatorError(double e) {
  {
    OrvLockGuard lock(model_mutex_);
    e_ = e;
    grid_ns_ = kGridNs * (1.0 + e);
  }
  const double trim = std::round((1.0 / (1.0 + e) - 1.0) / 0.0013);
  SetResetValue(kRegInternalFreq, static_cast<uint8_t>(static_cast<int8_t>(std::clamp(trim, -128.0, 127.0))));
}

void OrvSimLsm6dsv::SetResetReads(int reads) {
  OrvLockGuard lock(model_mutex_);
  reset_busy_.SetReads(reads);
}

void OrvSimLsm6dsv::SetDefaultStateDone(bool done) {
  SetResetValue(kRegDefaultState, done ? kDefaultStateDoneBit : 0);
}

// ---- Time ----

void OrvSimLsm6dsv::Advance(uint64_t ns) { (void)compat::AdvanceClockNs(static_cast<int64_t>(ns)); }

uint64_t OrvSimLsm6dsv::RatePeriodLocked(uint8_t ctrl) const {
  const uint8_t code = ctrl & 0x0F;
  return code < std::size(kCoefficients) ? static_cast<uint64_t>(std::llround(kCoefficients[code] * grid_ns_)) : 0;
}

void OrvSimLsm6dsv::RunLocked(Sensor sensor, uint64_t period_ns, uint64_t now_ns) {
  OrvSimSampleClock& clock = clocks_[sensor];
  if (clock.period_ns() == period_ns) {
    return;
  }
  OrvSimRunOnGrid(&clock, period_ns, now_ns);
}

void OrvSimLsm6dsv::ApplyRatesLocked(uint64_t now_ns) {
  const uint64_t accel = RatePeriodLocked(ctrl1_);
  // A sleeping gyroscope keeps its rate but makes no samples.
  const uint64_t gyro = ((ctrl2_ >> 4) & 0x07) == kGyroSleep ? 0 : RatePeriodLocked(ctrl2_);
  RunLocked(kAcc, accel, now_ns);
  RunLocked(kGyr, gyro, now_ns);
  RunLocked(kTemp, accel != 0 || gyro != 0 ? static_cast<uint64_t>(std::llround(kTempCoefficient * grid_ns_)) : 0,
            now_ns);
}

OrvSimLsm6dsv::Vec OrvSimLsm6dsv::WordsLocked(Sensor sensor, uint64_t n) const {
  Vec v = {};
  if (physical_[sensor]) {
    const Si& si = *physical_[sensor];
    if (sensor == kTemp) {
      v = {OrvSimClamp16((si[0] - 25.0) * 256.0), 0, 0};
    } else {
      const double lsb = sensor == kAcc ? kAccelMg[ctrl8_ & 0x03] * 9.80665e-3
                                        : kGyroMdps[std::min<size_t>(ctrl6_ & 0x0F, 5)] * 1e-3 * M_PI / 180.0;
      v = {OrvSimClamp16(si[0] / lsb), OrvSimClamp16(si[1] / lsb), OrvSimClamp16(si[2] / lsb)};
    }
  } else if (sources_[sensor]) {
    v = sources_[sensor](n);
  }
  if (sensor != kTemp) {
    const uint8_t st = sensor == kAcc ? ctrl10_ & 0x03 : (ctrl10_ >> 2) & 0x03;
    const int sign = st == 1 ? 1 : (st == 2 ? -1 : 0);
    for (size_t i = 0; i < 3; i++) {
      v[i] = OrvSimClamp16(v[i] + sign * self_test_offset_[sensor][i]);
    }
  }
  return v;
}

// ---- Inspection ----

uint8_t OrvSimLsm6dsv::BankReg(uint8_t bank, uint8_t reg) {
  if (bank == kBankMain) {
    return Peek(reg);
  }
  OrvLockGuard lock(model_mutex_);
  return (bank == kBankEmbedded ? embedded_ : esp_)[reg];
}

uint64_t OrvSimLsm6dsv::Produced(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  return clocks_[sensor].Produced(OrvGetCurrentTimeNs());
}

uint64_t OrvSimLsm6dsv::SampleTimeNs(Sensor sensor, uint64_t n) {
  OrvLockGuard lock(model_mutex_);
  return clocks_[sensor].SampleTimeNs(n);
}

uint64_t OrvSimLsm6dsv::PeriodNs(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  return clocks_[sensor].period_ns();
}

// ---- Registers ----

std::array<uint8_t, 256>* OrvSimLsm6dsv::BankLocked(uint8_t reg) {
  for (const auto& b : kBanked) {
    if (b.reg == reg && b.bank == bank_) {
      return b.bank == kBankEmbedded ? &embedded_ : &esp_;
    }
  }
  return nullptr;
}

void OrvSimLsm6dsv::ResetLocked(Regs& regs, uint64_t now_ns) {
  const uint8_t trim = regs[kRegInternalFreq];
  const uint8_t state = regs[kRegDefaultState];
  regs.fill(0);
  regs[kRegWhoAmI] = who_am_i_;
  regs[kRegCtrl3] = kCtrl3Default;
  regs[kRegInternalFreq] = trim;
  regs[kRegDefaultState] = state;
  ctrl1_ = 0;
  ctrl2_ = 0;
  ctrl6_ = 0;
  ctrl8_ = 0;
  ctrl10_ = 0;
  bank_ = kBankMain;
  main_shadow_.fill(0);
  for (const auto& b : kBanked) {
    (b.bank == kBankEmbedded ? embedded_ : esp_)[b.reg] = b.value;
  }
  ApplyRatesLocked(now_ns);
  reset_busy_.Start();
}

void OrvSimLsm6dsv::InstallHooks() {
  const auto now = [] { return OrvGetCurrentTimeNs(); };
  SetReadHook(kRegCtrl3, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    return static_cast<uint8_t>(reset_busy_.Read() ? regs[reg] | kCtrl3Reset : regs[reg] & ~kCtrl3Reset);
  });
  SetWriteHook(kRegCtrl3, [this, now](Regs& regs, uint8_t, uint8_t value) {
    if ((value & kCtrl3Reset) == 0) {
      return;
    }
    OrvLockGuard lock(model_mutex_);
    ResetLocked(regs, now());
  });
  SetWriteHook(kRegFuncCfgAccess, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    bank_ = value & (kBankEmbedded | kBankEsp);
  });
  for (const auto& b : kBanked) {
    SetReadHook(b.reg, [this](Regs& regs, uint8_t reg) {
      OrvLockGuard lock(model_mutex_);
      std::array<uint8_t, 256>* bank = BankLocked(reg);
      return bank != nullptr ? (*bank)[reg] : regs[reg];
    });
    SetWriteHook(b.reg, [this](Regs& regs, uint8_t reg, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      if (std::array<uint8_t, 256>* bank = BankLocked(reg)) {
        (*bank)[reg] = value;
        regs[reg] = main_shadow_[reg];
      } else {
        main_shadow_[reg] = value;
      }
    });
  }
  for (uint8_t reg : {kRegCtrl1, kRegCtrl2}) {
    SetWriteHook(reg, [this, now, reg](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      (reg == kRegCtrl1 ? ctrl1_ : ctrl2_) = value;
      ApplyRatesLocked(now());
    });
  }
  for (uint8_t reg : {kRegCtrl6, kRegCtrl8, kRegCtrl10}) {
    SetWriteHook(reg, [this, reg](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      (reg == kRegCtrl6 ? ctrl6_ : (reg == kRegCtrl8 ? ctrl8_ : ctrl10_)) = value;
    });
  }
  SetReadHook(kRegStatus, [this, now](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    const uint64_t t = now();
    return OrvSimDataReady(clocks_, read_, t);
  });
  // The data registers: the first byte latches the newest sample, which clears its data-ready bit.
  const auto data = [this, now](uint8_t first, Sensor sensor, size_t words) {
    SetReadHook(first, [this, now, first, sensor, words](Regs& regs, uint8_t) {
      OrvLockGuard lock(model_mutex_);
      const uint64_t produced = clocks_[sensor].Produced(now());
      const Vec v = produced != 0 ? WordsLocked(sensor, produced - 1) : Vec{};
      for (size_t k = 0; k < words; k++) {
        OrvSimPutLe16(&regs[first + 2 * k], v[k]);
      }
      read_[sensor] = produced;
      return regs[first];
    });
  };
  data(kRegOutTemp, kTemp, 1);
  data(kRegOutGyro, kGyr, 3);
  data(kRegOutAccel, kAcc, 3);
  SetReadHook(kRegTimestamp, [this, now](Regs& regs, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    const uint64_t t = now();
    const uint64_t elapsed = t > tick_epoch_ns_ ? t - tick_epoch_ns_ : 0;
    const auto ticks = static_cast<uint32_t>(static_cast<double>(elapsed) / (kTickNs * (1.0 + e_)));
    for (size_t k = 0; k < 4; k++) {
      regs[kRegTimestamp + k] = static_cast<uint8_t>(ticks >> (8 * k));
    }
    return regs[kRegTimestamp];
  });
}

}  // namespace orv
