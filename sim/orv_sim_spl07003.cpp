/*
 * Models a pressure sensor by working backwards from physical values: SetTemperature and
 * SetPressure search for the raw reading whose compensated result is nearest the request. Encode
 * packs the coefficients into their register bytes, and read hooks place the raw readings in the
 * result registers. The coefficients and raw readings are guarded by model_mutex_.
 */
#include "sim/orv_sim_spl07003.h"

#include <cmath>

#include "sim/orv_sim_nearest.h"

namespace orv {

namespace {

// Raw results are signed 24-bit values, sent as three bytes in two's complement.
constexpr int64_t kRawMin = -(1 << 23);
constexpr int64_t kRawMax = (1 << 23) - 1;

uint8_t Byte(int32_t v, int shift) { return static_cast<uint8_t>(static_cast<uint32_t>(v) >> shift); }

}  // namespace

std::array<uint8_t, OrvSimSpl07003::kCoefSize> OrvSimSpl07003::Encode(const Coefficients& c) {
  std::array<uint8_t, kCoefSize> b{};
  b[0] = Byte(c.c0, 4);
  // Two 12-bit values share three bytes, the middle one split between them: c0 = -2 (0xFFE) and c1
  // = 5 give FF E0 05. The 20-bit pair c00 and c10 shares five bytes in the same way.
  b[1] = static_cast<uint8_t>((c.c0 & 0x0F) << 4 | (Byte(c.c1, 8) & 0x0F));
  b[2] = Byte(c.c1, 0);
  b[3] = Byte(c.c00, 12);
  b[4] = Byte(c.c00, 4);
  b[5] = static_cast<uint8_t>((c.c00 & 0x0F) << 4 | (Byte(c.c10, 16) & 0x0F));
  b[6] = Byte(c.c10, 8);
  b[7] = Byte(c.c10, 0);
  const int32_t words[] = {c.c01, c.c11, c.c20, c.c21, c.c30};
  for (size_t i = 0; i < 5; i++) {
    b[8 + 2 * i] = Byte(words[i], 8);
    b[9 + 2 * i] = Byte(words[i], 0);
  }
  b[18] = Byte(c.c31, 4);
  b[19] = static_cast<uint8_t>((c.c31 & 0x0F) << 4 | (Byte(c.c40, 8) & 0x0F));
  b[20] = Byte(c.c40, 0);
  return b;
}

double OrvSimSpl07003::Temperature(const Coefficients& c, int32_t raw_t) {
  return c.c0 * 0.5 + c.c1 * (raw_t * kTemperatureScale);
}

double OrvSimSpl07003::Pressure(const Coefficients& c, int32_t raw_p, int32_t raw_t) {
  const double p = raw_p * kPressureScale;
  const double t = raw_t * kTemperatureScale;
  return c.c00 + p * (c.c10 + p * (c.c20 + p * (c.c30 + p * c.c40))) + t * (c.c01 + p * (c.c11 + p * (c.c21 + p * c.c31)));
}

OrvSimSpl07003::OrvSimSpl07003(uint8_t id) {
  SetResetValue(kRegId, id);
  SetReadOnlyMask(kRegId, 0xFF);
  for (uint8_t reg = kRegPressure; reg < kRegPressure + 6; reg++) {
    SetReadOnlyMask(reg, 0xFF);
  }
  for (uint8_t reg = kRegCoef; reg < kRegCoef + kCoefSize; reg++) {
    SetReadOnlyMask(reg, 0xFF);
  }
  SetCoefficients(kDefaultCoefficients);
  // A read from the first byte of a result latches it while the chip measures.
  SetReadHook(kRegPressure, [this](Regs& regs, uint8_t reg) {
    // Reading the first byte refreshes all three, so a burst read gets bytes of one sample. A read
    // that starts at a later byte sees what was latched before.
    OrvLockGuard lock(model_mutex_);
    FillLocked(regs, reg, raw_p_);
    return regs[reg];
  });
  SetReadHook(kRegTemperature, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    FillLocked(regs, reg, raw_t_);
    return regs[reg];
  });
}

void OrvSimSpl07003::FillLocked(Regs& regs, uint8_t reg, int32_t value) {
  // With measuring off the registers keep the last latched result.
  if (regs[kRegMeasCfg] == 0) {
    return;
  }
  regs[reg] = Byte(value, 16);
  regs[reg + 1] = Byte(value, 8);
  regs[reg + 2] = Byte(value, 0);
}

void OrvSimSpl07003::SetCoefficients(const Coefficients& c) {
  {
    OrvLockGuard lock(model_mutex_);
    coef_ = c;
  }
  // The lock is released before the registers are set, since the read hooks take it from within a
  // register access.
  const std::array<uint8_t, kCoefSize> bytes = Encode(c);
  for (size_t i = 0; i < kCoefSize; i++) {
    SetResetValue(static_cast<uint8_t>(kRegCoef + i), bytes[i]);
  }
}

void OrvSimSpl07003::SetRaw(int32_t pressure, int32_t temperature) {
  OrvLockGuard lock(model_mutex_);
  raw_p_ = pressure;
  raw_t_ = temperature;
}

void OrvSimSpl07003::SetTemperature(double celsius) {
  OrvLockGuard lock(model_mutex_);
  const Coefficients c = coef_;
  raw_t_ = static_cast<int32_t>(OrvSimNearestRaw(
      [&](int64_t raw) { return Temperature(c, static_cast<int32_t>(raw)); }, kRawMin, kRawMax, celsius));
}

void OrvSimSpl07003::SetPressure(double pascal) {
  OrvLockGuard lock(model_mutex_);
  const Coefficients c = coef_;
  // The search uses the current raw temperature, so set the temperature first. Changing it later
  // leaves raw_p_ as it is, and the compensated pressure shifts.
  const int32_t t = raw_t_;
  raw_p_ = static_cast<int32_t>(OrvSimNearestRaw(
      [&](int64_t raw) { return Pressure(c, static_cast<int32_t>(raw), t); }, kRawMin, kRawMax, pascal));
}

}  // namespace orv
