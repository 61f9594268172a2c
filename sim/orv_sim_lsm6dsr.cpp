/*
 * Gives the base class what is particular to this chip: sample periods, word sizes, self-test sign
 * and reset. The answers come from copies of the control registers, which hooks refresh on writes,
 * and from one grid step in nanoseconds. The periods are whole multiples of that step, so the
 * sensors' samples stay aligned under an oscillator error. The Locked methods expect the caller to
 * hold model_mutex_.
 */
#include "sim/orv_sim_lsm6dsr.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace orv {

namespace {

// Grid periods (in oscillator steps) of the output-data-rate codes 1..10.
constexpr uint32_t kCoefficients[11] = {0, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1};
// The temperature's data rate (52 Hz).
constexpr uint32_t kTempCoefficient = 128;
// Accelerometer sensitivity in mg per word by FS_XL code: +-2 g, +-16 g, +-4 g, +-8 g.
constexpr double kAccelMg[4] = {0.061, 0.488, 0.122, 0.244};
// Gyroscope sensitivity in mdps per word by FS_G code: 250, 500, 1000, 2000 dps.
constexpr double kGyroMdps[4] = {8.75, 17.5, 35.0, 70.0};

constexpr OrvSimStImuTraits kTraits{
    .who_am_i = OrvSimLsm6dsr::kWhoAmI,
    .ctrl3_default = 0x04,
    .fifo_status_reg = OrvSimLsm6dsr::kRegFifoStatus1,
    .count_high_mask = 0x03,
    .wake_up_src_reg = OrvSimLsm6dsr::kRegWakeUpSrc,
    .clear_on_read = 0x40,
    .tick_ns = OrvSimLsm6dsr::kTickNs,
    .default_capacity = OrvSimLsm6dsr::kDefaultCapacity,
};

OrvSimStImuTraits TraitsFor(uint8_t who_am_i) {
  OrvSimStImuTraits traits = kTraits;
  traits.who_am_i = who_am_i;
  return traits;
}

}  // namespace

OrvSimLsm6dsr::OrvSimLsm6dsr(uint8_t who_am_i) : OrvSimStImu(TraitsFor(who_am_i)) {
  {
    OrvLockGuard lock(model_mutex_);
    grid_ns_ = static_cast<uint64_t>(std::llround(kGridNs));
  }
  SetResetValue(kRegInternalFreqFine, 0);
  KeepRegister(kRegCtrl5C, &ctrl5_c_);
  KeepRegister(kRegCtrl10C, &ctrl10_c_);
  KeepRegister(kRegTapCfg2, &tap_cfg2_);
  KeepRateRegister(kRegCtrl1Xl, &ctrl1_xl_);
  KeepRateRegister(kRegCtrl2G, &ctrl2_g_);
}

void OrvSimLsm6dsr::SetOscillatorError(double e) {
  {
    OrvLockGuard lock(model_mutex_);
    e_ = e;
    grid_ns_ = static_cast<uint64_t>(std::llround(kGridNs * (1.0 + e)));
  }
  // Longer periods give a negative trim: e = 0.03 gives -0.0291 / 0.0015, rounded to -19 and
  // stored as 0xED. The clamp keeps the value within int8_t before the cast.
  const double fine = std::round((1.0 / (1.0 + e) - 1.0) / 0.0015);
  const auto trim = static_cast<int8_t>(std::clamp(fine, -128.0, 127.0));
  SetResetValue(kRegInternalFreqFine, static_cast<uint8_t>(trim));
}

uint64_t OrvSimLsm6dsr::GridPeriodLocked(uint32_t coefficient) const { return coefficient * grid_ns_; }

uint64_t OrvSimLsm6dsr::AccelPeriodLocked() const {
  const uint8_t code = ctrl1_xl_ >> 4;
  // Code 4 gives 64 steps of 150240 ns, about 104 Hz. Code 0 and the codes past the table give 0,
  // no samples.
  return code < std::size(kCoefficients) ? GridPeriodLocked(kCoefficients[code]) : 0;
}

uint64_t OrvSimLsm6dsr::GyroPeriodLocked() const {
  const uint8_t code = ctrl2_g_ >> 4;
  return code < std::size(kCoefficients) ? GridPeriodLocked(kCoefficients[code]) : 0;
}

uint64_t OrvSimLsm6dsr::TempPeriodLocked() const { return GridPeriodLocked(kTempCoefficient); }

uint8_t OrvSimLsm6dsr::RateCodesLocked() const {
  return static_cast<uint8_t>(((ctrl2_g_ >> 4) << 4) | (ctrl1_xl_ >> 4));
}

double OrvSimLsm6dsr::LsbLocked(Sensor sensor) const {
  if (sensor == kAcc) {
    return kAccelMg[(ctrl1_xl_ >> 2) & 0x03] * 9.80665e-3;
  }
  double mdps = kGyroMdps[(ctrl2_g_ >> 2) & 0x03];
  // Bit 1 wins over bit 0, and either one overrides the range field read above.
  if ((ctrl2_g_ & 0x02) != 0) {
    mdps = 4.375;
  } else if ((ctrl2_g_ & 0x01) != 0) {
    mdps = 140.0;
  }
  return mdps * 1e-3 * M_PI / 180.0;
}

int OrvSimLsm6dsr::SelfTestSignLocked(Sensor sensor) const {
  // 0x09 gives the accelerometer +1 (code 1) and the gyroscope -1 (code 2); codes 0 and 3 add
  // nothing.
  const uint8_t st = sensor == kAcc ? ctrl5_c_ & 0x03 : (ctrl5_c_ >> 2) & 0x03;
  return st == 1 ? 1 : (st == 2 ? -1 : 0);
}

void OrvSimLsm6dsr::ResetRegsLocked(Regs& regs) {
  const uint8_t trim = regs[kRegInternalFreqFine];
  regs.fill(0);
  regs[kRegInternalFreqFine] = trim;
  // The fill bypasses the write hooks, so the copies are cleared by hand; otherwise the sensors
  // would keep their old rates after a reset.
  ctrl1_xl_ = 0;
  ctrl2_g_ = 0;
  ctrl5_c_ = 0;
  ctrl10_c_ = 0;
  tap_cfg2_ = 0;
}

}  // namespace orv
