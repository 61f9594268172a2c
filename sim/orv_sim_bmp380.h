// A simulated BMP380 barometer on I2C: its identity, its 21 calibration bytes (the test may set
// others), the interrupt-control, power-control and output-data-rate registers as plain registers,
// and the 6 data bytes (24-bit little-endian pressure, then temperature) holding the raw values the
// test sets, or the raw values that give the physical pressure and temperature the test set under
// the chip's calibration. In normal mode (power control bits 4-5 set) with pressure or temperature
// enabled the chip converts at the output data rate (selector n: 5 ms x 2^n) from the last write of
// those registers on, on the boot clock; with its data-ready interrupt enabled (interrupt control
// bit 6) each conversion asserts its interrupt output, seen at the next bus access or Tick.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_sample_clock.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up and inspection from the test.
class OrvSimBmp380 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegChipId = 0x00;
  static constexpr uint8_t kRegData = 0x04;
  static constexpr uint8_t kRegIntCtrl = 0x19;
  static constexpr uint8_t kRegPwrCtrl = 0x1B;
  static constexpr uint8_t kRegOdr = 0x1D;
  static constexpr uint8_t kRegCalib = 0x31;
  static constexpr size_t kCalibSize = 21;
  static constexpr uint8_t kChipId = 0x50;
  static constexpr uint8_t kIntCtrlReset = 0x02;
  static constexpr uint8_t kIntDataReady = 0x40;
  static constexpr uint64_t kOdrBaseNs = 5'000'000;

  using Calib = std::array<uint8_t, kCalibSize>;
  // Calibration bytes of a plausible chip: about 0.015 Pa and 18 micro-degrees per count.
  static const Calib kDefaultCalib;

  // The chip's coefficients decoded from its calibration bytes.
  struct Coefficients {
    double t1, t2, t3;
    double p[11];
  };
  static Coefficients Decode(const Calib& nvm);
  // The chip's compensation: degrees Celsius from a raw temperature, Pa from a raw pressure.
  static double Temperature(const Coefficients& c, uint32_t raw);
  static double Pressure(const Coefficients& c, uint32_t raw, double temperature);

  explicit OrvSimBmp380(uint8_t id = kChipId);

  // ---- Set-up ----
  void SetCalib(const Calib& nvm) ORV_EXCLUDES(model_mutex_);
  // 24-bit raw values (the rest of the bits dropped).
  void SetRaw(uint32_t pressure, uint32_t temperature) ORV_EXCLUDES(model_mutex_);
  // The raw value nearest to the physical value under the current calibration (the pressure at
  // the current temperature).
  void SetTemperature(double celsius) ORV_EXCLUDES(model_mutex_);
  void SetPressure(double pascal) ORV_EXCLUDES(model_mutex_);

  // ---- Inspection ----
  uint32_t raw_pressure() ORV_EXCLUDES(model_mutex_);
  uint32_t raw_temperature() ORV_EXCLUDES(model_mutex_);
  // Conversions so far.
  uint64_t Produced() ORV_EXCLUDES(model_mutex_);
  // Asserts the interrupt output for the conversions since the last one signalled, when enabled.
  void Tick() ORV_EXCLUDES(model_mutex_);

  bool FramesI2c() const override { return true; }
  OrvErr I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) override
      ORV_EXCLUDES(model_mutex_);

 private:
  // Restarts the conversions at the rate the registers set now.
  void RestartLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  void FillDataLocked(Regs& regs) ORV_REQUIRES(model_mutex_);

  // Guards the model's state. Taken inside the base's register lock (by the hooks), never around
  // a call into the base.
  OrvMutex model_mutex_;
  Calib calib_ ORV_GUARDED_BY(model_mutex_) = kDefaultCalib;
  uint32_t raw_p_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t raw_t_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t pwr_ctrl_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t odr_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t int_ctrl_ ORV_GUARDED_BY(model_mutex_) = kIntCtrlReset;
  OrvSimSampleClock conversions_ ORV_GUARDED_BY(model_mutex_);
  uint64_t signalled_ ORV_GUARDED_BY(model_mutex_) = 0;
};

}  // namespace orv
