// A simulated SPL07-003 barometer on I2C: its identity, the three configuration registers from
// 0x06 as plain registers, 21 calibration coefficient bytes from 0x10 (encoded from coefficients
// the test may set) and the two 24-bit big-endian two's-complement results, pressure at 0x00 and
// temperature at 0x03, holding the raw values the test sets, or those that give the physical values
// it set under the coefficients. The chip measures while the measurement control (0x08) is not 0;
// in standby its results keep their last values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up and inspection from the test.
class OrvSimSpl07003 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegPressure = 0x00;
  static constexpr uint8_t kRegTemperature = 0x03;
  static constexpr uint8_t kRegPrsCfg = 0x06;
  static constexpr uint8_t kRegTmpCfg = 0x07;
  static constexpr uint8_t kRegMeasCfg = 0x08;
  static constexpr uint8_t kRegId = 0x0D;
  static constexpr uint8_t kRegCoef = 0x10;
  static constexpr size_t kCoefSize = 21;
  static constexpr uint8_t kId = 0x11;
  // The scale of a raw value.
  static constexpr double kPressureScale = 1.0 / 7864320.0;
  static constexpr double kTemperatureScale = 1.0 / 524288.0;

  // Two's complement within their bits: c0, c1, c31 and c40 12 bits, c00 and c10 20, the rest 16.
  struct Coefficients {
    int32_t c0, c1, c00, c10, c01, c11, c20, c21, c30, c31, c40;
  };
  // A plausible chip: about 25 degrees and 1 bar near raw values 0 and -350000.
  static constexpr Coefficients kDefaultCoefficients = {50, -260, 80000, -60000, -1500, 500, 1000, 100, -100, 10, 20};
  static std::array<uint8_t, kCoefSize> Encode(const Coefficients& c);
  // The chip's compensation: degrees Celsius, and Pa from raw values.
  static double Temperature(const Coefficients& c, int32_t raw_t);
  static double Pressure(const Coefficients& c, int32_t raw_p, int32_t raw_t);

  explicit OrvSimSpl07003(uint8_t id = kId);

  void SetCoefficients(const Coefficients& c) ORV_EXCLUDES(model_mutex_);
  // Signed 24-bit raw values.
  void SetRaw(int32_t pressure, int32_t temperature) ORV_EXCLUDES(model_mutex_);
  // The raw value nearest the physical value (the pressure at the current temperature).
  void SetTemperature(double celsius) ORV_EXCLUDES(model_mutex_);
  void SetPressure(double pascal) ORV_EXCLUDES(model_mutex_);
  bool Measuring() { return Peek(kRegMeasCfg) != 0; }

 private:
  void FillLocked(Regs& regs, uint8_t reg, int32_t value) ORV_REQUIRES(model_mutex_);

  // Guards the model's state; taken inside the base's register lock by the hooks.
  OrvMutex model_mutex_;
  Coefficients coef_ ORV_GUARDED_BY(model_mutex_) = kDefaultCoefficients;
  int32_t raw_p_ ORV_GUARDED_BY(model_mutex_) = 0;
  int32_t raw_t_ ORV_GUARDED_BY(model_mutex_) = 0;
};

}  // namespace orv
