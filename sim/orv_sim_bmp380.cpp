/*
 * Models a barometer as registers, raw counts and a sample clock. The raw counts are the stored
 * state: a physical set-up value becomes a count through the same compensation formulas that
 * Decode feeds, and a data read copies the counts into the registers. Writes to the three control
 * registers are mirrored into fields and restart the conversions. A bus transfer runs Tick first
 * and only then reaches the base's register handling. Calls into the base happen with model_mutex_
 * free, since the hooks take it inside the base's lock.
 */
#include "sim/orv_sim_bmp380.h"

#include <cmath>

#include "core/orv_clock.h"
#include "sim/orv_sim_nearest.h"

namespace orv {

namespace {

constexpr uint32_t kRawMax = 0xFFFFFF;
constexpr uint8_t kNormalMode = 0x30;
// Either of these bits is enough for conversions to run, while kNormalMode needs both of its bits
// set.
constexpr uint8_t kMeasures = 0x03;

uint16_t U16(const OrvSimBmp380::Calib& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
int16_t S16(const OrvSimBmp380::Calib& b, size_t at) { return static_cast<int16_t>(U16(b, at)); }
int8_t S8(const OrvSimBmp380::Calib& b, size_t at) { return static_cast<int8_t>(b[at]); }

}  // namespace

// T1 27000, T2 19000, T3 -7; P1 32400 (0.0153 Pa per count), P5 234 (1872 Pa), P6 64, P11 1.
const OrvSimBmp380::Calib OrvSimBmp380::kDefaultCalib = {
    0x78, 0x69, 0x38, 0x4A, 0xF9, 0x90, 0x7E, 0x00, 0x40, 0x00, 0x00, 0xEA,
    0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
};

// Scales each stored integer by a power of two. The first two pressure words also carry an offset
// of 16384: the default bytes give (32400 - 16384) / 2^20 = 0.0153 for p[0], and 0x4000 cancels to
// exactly 0 for p[1].
OrvSimBmp380::Coefficients OrvSimBmp380::Decode(const Calib& b) {
  Coefficients c{};
  c.t1 = U16(b, 0) * std::ldexp(1.0, 8);
  c.t2 = U16(b, 2) * std::ldexp(1.0, -30);
  c.t3 = S8(b, 4) * std::ldexp(1.0, -48);
  c.p[0] = (S16(b, 5) - 16384.0) * std::ldexp(1.0, -20);
  c.p[1] = (S16(b, 7) - 16384.0) * std::ldexp(1.0, -29);
  c.p[2] = S8(b, 9) * std::ldexp(1.0, -32);
  c.p[3] = S8(b, 10) * std::ldexp(1.0, -37);
  c.p[4] = U16(b, 11) * std::ldexp(1.0, 3);
  c.p[5] = U16(b, 13) * std::ldexp(1.0, -6);
  c.p[6] = S8(b, 15) * std::ldexp(1.0, -8);
  c.p[7] = S8(b, 16) * std::ldexp(1.0, -15);
  c.p[8] = S16(b, 17) * std::ldexp(1.0, -48);
  c.p[9] = S8(b, 19) * std::ldexp(1.0, -48);
  c.p[10] = S8(b, 20) * std::ldexp(1.0, -65);
  return c;
}

double OrvSimBmp380::Temperature(const Coefficients& c, uint32_t raw) {
  // The subtraction is done in double, so counts below t1 go negative instead of wrapping. With
  // the default bytes t1 is 27000 x 256 = 6912000, the count that reads 0 degrees.
  const double d = raw - c.t1;
  return c.t2 * d + c.t3 * d * d;
}

// An offset, a slope and a square term that depend on temperature, plus a fixed cubic term. With
// the default bytes, raw 0 at 20 degrees gives 1872 + 1 x 20 = 1892 Pa.
double OrvSimBmp380::Pressure(const Coefficients& c, uint32_t raw, double t) {
  const double r = raw;
  const double* p = c.p;
  return (p[4] + p[5] * t + p[6] * t * t + p[7] * t * t * t) + r * (p[0] + p[1] * t + p[2] * t * t + p[3] * t * t * t) +
         r * r * (p[8] + p[9] * t) + r * r * r * p[10];
}

OrvSimBmp380::OrvSimBmp380(uint8_t id) {
  SetResetValue(kRegChipId, id);
  SetResetValue(kRegIntCtrl, kIntCtrlReset);
  SetReadOnlyMask(kRegChipId, 0xFF);
  for (uint8_t reg = kRegData; reg < kRegData + 6; reg++) {
    SetReadOnlyMask(reg, 0xFF);
  }
  for (uint8_t reg = kRegCalib; reg < kRegCalib + kCalibSize; reg++) {
    SetReadOnlyMask(reg, 0xFF);
    SetResetValue(reg, kDefaultCalib[reg - kRegCalib]);
  }
  // A read from the first data byte latches the raw values.
  SetReadHook(kRegData, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    FillDataLocked(regs);
    return regs[reg];
  });
  const struct {
    uint8_t reg;
    uint8_t* field;
  } kept[] = {{kRegIntCtrl, &int_ctrl_}, {kRegPwrCtrl, &pwr_ctrl_}, {kRegOdr, &odr_}};
  for (const auto& k : kept) {
    // The hook outlives the local table, so it captures a copy of the member pointer and not the
    // loop reference.
    uint8_t* field = k.field;
    SetWriteHook(k.reg, [this, field](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      *field = value;
      RestartLocked(OrvGetCurrentTimeNs());
    });
  }
}

void OrvSimBmp380::RestartLocked(uint64_t now_ns) {
  const bool converting = (pwr_ctrl_ & kNormalMode) == kNormalMode && (pwr_ctrl_ & kMeasures) != 0;
  // Selector 2 gives 5 ms << 2 = 20 ms. The mask limits the shift to 31, which still fits 64 bits.
  // A period of 0 stands for not converting.
  conversions_.Run(now_ns, converting ? kOdrBaseNs << (odr_ & 0x1F) : 0);
  // Takes the restarted clock's count as already signalled, so that Tick reports only conversions
  // after this write.
  signalled_ = conversions_.Produced(now_ns);
}

void OrvSimBmp380::FillDataLocked(Regs& regs) {
  const uint32_t values[2] = {raw_p_, raw_t_};
  for (size_t v = 0; v < 2; v++) {
    for (size_t i = 0; i < 3; i++) {
      // Lowest byte first: 0x123456 is stored as 0x56, 0x34, 0x12.
      regs[kRegData + 3 * v + i] = static_cast<uint8_t>(values[v] >> (8 * i));
    }
  }
}

// Leaves the raw counts alone, so a physical value set earlier reads differently under the new
// bytes. Set the calibration first, then the temperature, then the pressure.
void OrvSimBmp380::SetCalib(const Calib& nvm) {
  {
    OrvLockGuard lock(model_mutex_);
    calib_ = nvm;
  }
  for (size_t i = 0; i < kCalibSize; i++) {
    SetResetValue(static_cast<uint8_t>(kRegCalib + i), nvm[i]);
  }
}

void OrvSimBmp380::SetRaw(uint32_t pressure, uint32_t temperature) {
  OrvLockGuard lock(model_mutex_);
  raw_p_ = pressure & kRawMax;
  raw_t_ = temperature & kRawMax;
}

void OrvSimBmp380::SetTemperature(double celsius) {
  OrvLockGuard lock(model_mutex_);
  const Coefficients c = Decode(calib_);
  raw_t_ = static_cast<uint32_t>(
      OrvSimNearestRaw([&](int64_t raw) { return Temperature(c, static_cast<uint32_t>(raw)); }, 0, kRawMax, celsius));
}

void OrvSimBmp380::SetPressure(double pascal) {
  OrvLockGuard lock(model_mutex_);
  const Coefficients c = Decode(calib_);
  // The count is chosen for the temperature held now. A later SetTemperature keeps it, which moves
  // the compensated pressure (by 1 Pa per degree with the default bytes).
  const double t = Temperature(c, raw_t_);
  raw_p_ = static_cast<uint32_t>(
      OrvSimNearestRaw([&](int64_t raw) { return Pressure(c, static_cast<uint32_t>(raw), t); }, 0, kRawMax, pascal));
}

uint32_t OrvSimBmp380::raw_pressure() {
  OrvLockGuard lock(model_mutex_);
  return raw_p_;
}

uint32_t OrvSimBmp380::raw_temperature() {
  OrvLockGuard lock(model_mutex_);
  return raw_t_;
}

uint64_t OrvSimBmp380::Produced() {
  OrvLockGuard lock(model_mutex_);
  return conversions_.Produced(OrvGetCurrentTimeNs());
}

void OrvSimBmp380::Tick() {
  bool assert_line = false;
  {
    OrvLockGuard lock(model_mutex_);
    const uint64_t produced = conversions_.Produced(OrvGetCurrentTimeNs());
    assert_line = produced > signalled_ && (int_ctrl_ & kIntDataReady) != 0;
    // Moves on even while the interrupt is disabled. Several conversions since the last call make
    // one pulse, not one each.
    signalled_ = produced;
  }
  if (assert_line) {
    SetIrq(true);
    SetIrq(false);
  }
}

OrvErr OrvSimBmp380::I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) {
  // Must come before the transfer: a control-register write restarts the clock and resets
  // signalled_, which would drop the conversions already due.
  Tick();
  return Transfer(tx, tx_len, rx, rx_len);
}

}  // namespace orv
