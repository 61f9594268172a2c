/*
 * Gives the base class this chip's periods, word sizes, self-test sign and reset, and adds
 * register banks. Control registers are copied by hooks into members that the Locked methods read
 * with model_mutex_ held. A few addresses exist in a second bank as well: a write to 0x00 sets
 * bank_, and the hooks on those addresses then use either the bank's own array or the main
 * registers. Both the constructor and a reset load the banks' starting values from kBanked.
 */
#include "sim/orv_sim_lsm6dsv.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/orv_clock.h"

namespace orv {

namespace {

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

OrvSimStImuTraits TraitsFor(uint8_t who_am_i) {
  return {
      .who_am_i = who_am_i,
      .ctrl3_default = 0x44,
      .fifo_status_reg = OrvSimLsm6dsv::kRegFifoStatus1,
      .count_high_mask = 0x01,
      .wake_up_src_reg = OrvSimLsm6dsv::kRegWakeUpSrc,
      .clear_on_read = 0x20,
      .tick_ns = OrvSimLsm6dsv::kTickNs,
      .default_capacity = OrvSimLsm6dsv::kDefaultCapacity,
  };
}

}  // namespace

OrvSimLsm6dsv::OrvSimLsm6dsv(uint8_t who_am_i) : OrvSimStImu(TraitsFor(who_am_i)) {
  {
    OrvLockGuard lock(model_mutex_);
    grid_ns_ = static_cast<uint64_t>(std::llround(kGridNs));
    // The bank arrays start zeroed, so the nonzero reset values must be loaded here as well as in
    // ResetRegsLocked.
    for (const auto& b : kBanked) {
      (b.bank == kBankEmbedded ? embedded_ : esp_)[b.reg] = b.value;
    }
  }
  SetResetValue(kRegInternalFreq, 0);
  InstallChipHooks();
}

// ---- Set-up ----

void OrvSimLsm6dsv::SetOscillatorError(double e) {
  {
    OrvLockGuard lock(model_mutex_);
    e_ = e;
    grid_ns_ = static_cast<uint64_t>(std::llround(kGridNs * (1.0 + e)));
  }
  // With e = 0.02 the quotient is -15.08, so the register holds -15, which reads as 0xF1.
  const double trim = std::round((1.0 / (1.0 + e) - 1.0) / 0.0013);
  SetResetValue(kRegInternalFreq, static_cast<uint8_t>(static_cast<int8_t>(std::clamp(trim, -128.0, 127.0))));
}

void OrvSimLsm6dsv::SetDefaultStateDone(bool done) { SetResetValue(kRegDefaultState, done ? kDefaultStateDoneBit : 0); }

// ---- The chip's parts ----

uint64_t OrvSimLsm6dsv::RatePeriodLocked(uint8_t ctrl) const {
  // Code 6 gives 64 steps of 130208 ns, about 120 Hz; codes 13 to 15 lie past the table and give
  // 0, as code 0 does.
  const uint8_t code = ctrl & 0x0F;
  return code < std::size(kCoefficients) ? GridPeriodLocked(kCoefficients[code]) : 0;
}

uint64_t OrvSimLsm6dsv::AccelPeriodLocked() const { return RatePeriodLocked(ctrl1_); }

// A sleeping gyroscope keeps its rate but makes no samples.
uint64_t OrvSimLsm6dsv::GyroPeriodLocked() const {
  return ((ctrl2_ >> 4) & 0x07) == kGyroSleep ? 0 : RatePeriodLocked(ctrl2_);
}

uint64_t OrvSimLsm6dsv::TempPeriodLocked() const { return GridPeriodLocked(kTempCoefficient); }

double OrvSimLsm6dsv::LsbLocked(Sensor sensor) const {
  // The gyroscope field has 16 codes but the table six entries, so codes above 5 are held at the
  // last one: 0x0C gives 140 mdps.
  return sensor == kAcc ? kAccelMg[ctrl8_ & 0x03] * 9.80665e-3
                        : kGyroMdps[std::min<size_t>(ctrl6_ & 0x0F, 5)] * 1e-3 * M_PI / 180.0;
}

int OrvSimLsm6dsv::SelfTestSignLocked(Sensor sensor) const {
  const uint8_t st = sensor == kAcc ? ctrl10_ & 0x03 : (ctrl10_ >> 2) & 0x03;
  return st == 1 ? 1 : (st == 2 ? -1 : 0);
}

// ---- Reading back ----

uint8_t OrvSimLsm6dsv::BankReg(uint8_t bank, uint8_t reg) {
  // The main bank goes through Peek without model_mutex_ held here. Any bank other than
  // kBankEmbedded is looked up in esp_, and an address that kBanked does not list for that bank
  // reads 0.
  if (bank == kBankMain) {
    return Peek(reg);
  }
  OrvLockGuard lock(model_mutex_);
  return (bank == kBankEmbedded ? embedded_ : esp_)[reg];
}

// ---- Registers ----

std::array<uint8_t, 256>* OrvSimLsm6dsv::BankLocked(uint8_t reg) {
  for (const auto& b : kBanked) {
    // Address and selected bank must both match. With 0x40 selected, 0x02 therefore still reaches
    // the main bank, and with both bank bits set (0xC0) no entry matches, so every address does.
    if (b.reg == reg && b.bank == bank_) {
      return b.bank == kBankEmbedded ? &embedded_ : &esp_;
    }
  }
  return nullptr;
}

void OrvSimLsm6dsv::ResetRegsLocked(Regs& regs) {
  const uint8_t trim = regs[kRegInternalFreq];
  const uint8_t state = regs[kRegDefaultState];
  regs.fill(0);
  regs[kRegInternalFreq] = trim;
  regs[kRegDefaultState] = state;
  ctrl1_ = 0;
  ctrl2_ = 0;
  ctrl6_ = 0;
  ctrl8_ = 0;
  ctrl10_ = 0;
  functions_enable_ = 0;
  bank_ = kBankMain;
  // The shadow must agree with the registers just cleared. That holds because neither of the two
  // registers kept above is a banked address.
  main_shadow_.fill(0);
  for (const auto& b : kBanked) {
    (b.bank == kBankEmbedded ? embedded_ : esp_)[b.reg] = b.value;
  }
}

void OrvSimLsm6dsv::InstallChipHooks() {
  SetWriteHook(kRegFuncCfgAccess, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    // Only bits 7 and 6 choose the bank; the other bits of the value do not affect the choice.
    bank_ = value & (kBankEmbedded | kBankEsp);
  });
  for (const auto& b : kBanked) {
    SetReadHook(b.reg, [this](Regs& regs, uint8_t reg) {
      OrvLockGuard lock(model_mutex_);
      // The bank is looked up at each access, not when the hook is installed, so it follows the
      // latest write to 0x00.
      std::array<uint8_t, 256>* bank = BankLocked(reg);
      return bank != nullptr ? (*bank)[reg] : regs[reg];
    });
    SetWriteHook(b.reg, [this](Regs& regs, uint8_t reg, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      if (std::array<uint8_t, 256>* bank = BankLocked(reg)) {
        (*bank)[reg] = value;
        // Puts the main bank's value back, so a write to the selected bank does not show once the
        // main bank is selected again. After 0x40 to 0x00 and 0x12 to 0x38, embedded_ holds 0x12
        // and regs the earlier main value.
        regs[reg] = main_shadow_[reg];
      } else {
        main_shadow_[reg] = value;
      }
    });
  }
  KeepRateRegister(kRegCtrl1, &ctrl1_);
  KeepRateRegister(kRegCtrl2, &ctrl2_);
  KeepRegister(kRegCtrl6, &ctrl6_);
  KeepRegister(kRegCtrl8, &ctrl8_);
  KeepRegister(kRegCtrl10, &ctrl10_);
  KeepRegister(kRegFunctionsEnable, &functions_enable_);
}

}  // namespace orv
