// A simulated LSM6DSV inertial unit on I2C or I3C, written from its register map: WHO_AM_I 0x70
// (settable); CTRL3 0x12's software reset, busy for a number of reads the test chooses (or for
// ever), which restores every register to its reset value (INTERNAL_FREQ 0x4F keeps the trim, 0x1F
// what the test set); the register banks selected at 0x00 (0x40: the bank holding 0x38, 0x39 and
// 0x65; 0x80: the bank holding 0x02, whose bit 2 is the gyroscope's ESP bit), each bank's
// registers kept apart from the main bank's; the accelerometer (CTRL1) and gyroscope (CTRL2) with
// their ODR field (bits 3..0) and operating mode (bits 6..4; a gyroscope in sleep mode 4 makes no
// samples) producing samples in time at the rates they are set to, the temperature with them, their
// data registers (0x20 temperature, 0x22 gyroscope, 0x28 accelerometer) and STATUS_REG 0x1E (a
// sensor's data-ready bit is set by a new sample and cleared by reading its data registers); the
// self test's offset while CTRL10 0x19 selects it; and the 32-bit timestamp counter at 0x40 ticking
// every 21.75 us. The FIFO status (0x1B, 0x1C) reads empty.
//
// Time: the chip follows the boot clock; on a stopped clock Advance moves it. Samples come on one
// grid, the 7680 Hz oscillator's: a sensor at any rate samples at whole multiples of its period
// from 0. The oscillator error `e` stretches every period and the tick by (1 + e) and trims
// INTERNAL_FREQ to match.
//
// Sample n of a sensor (counted over its whole life) is what its source says for n: raw words as
// the test sets them, any value included, or a physical value in the range its register selects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_sample_clock.h"
#include "sim/orv_sim_st_imu_parts.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up, time and inspection from the
// test or a board's scene.
class OrvSimLsm6dsv : public OrvSimRegChip {
 public:
  static constexpr uint8_t kWhoAmI = 0x70;
  static constexpr uint8_t kRegFuncCfgAccess = 0x00;
  static constexpr uint8_t kRegEsp = 0x02;
  static constexpr uint8_t kRegFifoCtrl1 = 0x07;
  static constexpr uint8_t kRegCounterBdr1 = 0x0B;
  static constexpr uint8_t kRegInt1Ctrl = 0x0D;
  static constexpr uint8_t kRegWhoAmI = 0x0F;
  static constexpr uint8_t kRegCtrl1 = 0x10;
  static constexpr uint8_t kRegCtrl2 = 0x11;
  static constexpr uint8_t kRegCtrl3 = 0x12;
  static constexpr uint8_t kRegCtrl6 = 0x15;
  static constexpr uint8_t kRegCtrl8 = 0x17;
  static constexpr uint8_t kRegCtrl9 = 0x18;
  static constexpr uint8_t kRegCtrl10 = 0x19;
  static constexpr uint8_t kRegFifoStatus1 = 0x1B;
  static constexpr uint8_t kRegStatus = 0x1E;
  static constexpr uint8_t kRegDefaultState = 0x1F;
  static constexpr uint8_t kRegOutTemp = 0x20;
  static constexpr uint8_t kRegOutGyro = 0x22;
  static constexpr uint8_t kRegOutAccel = 0x28;
  static constexpr uint8_t kRegTimestamp = 0x40;
  static constexpr uint8_t kRegWakeUpSrc = 0x45;
  static constexpr uint8_t kRegInternalFreq = 0x4F;
  static constexpr uint8_t kRegFunctionsEnable = 0x50;
  static constexpr uint8_t kRegInactivityThs = 0x55;
  static constexpr uint8_t kRegTapCfg0 = 0x56;
  static constexpr uint8_t kRegWakeUpThs = 0x5B;
  static constexpr uint8_t kRegWakeUpDur = 0x5C;
  static constexpr uint8_t kRegFreeFall = 0x5D;
  static constexpr uint8_t kRegMd1Cfg = 0x5E;
  // The banks 0x00 selects.
  static constexpr uint8_t kBankMain = 0x00;
  static constexpr uint8_t kBankEmbedded = 0x40;
  static constexpr uint8_t kBankEsp = 0x80;
  static constexpr uint8_t kEspBit = 0x04;
  // The oscillator's step and the counter's tick.
  static constexpr double kGridNs = 1e9 / 7680.0;
  static constexpr double kTickNs = 21750.0;

  enum Sensor : size_t { kAcc = 0, kGyr = 1, kTemp = 2 };
  using Vec = std::array<int16_t, 3>;
  using Source = std::function<Vec(uint64_t n)>;
  // m/s^2, rad/s, or degrees C in the first value.
  using Si = std::array<double, 3>;

  explicit OrvSimLsm6dsv(uint8_t who_am_i = kWhoAmI);

  // ---- Set-up ----
  void SetSource(Sensor sensor, Source source) ORV_EXCLUDES(model_mutex_);
  void SetVector(Sensor sensor, Vec v) {
    SetSource(sensor, [v](uint64_t) { return v; });
  }
  // Every later sample measures `value`, in words of the range CTRL8 (accelerometer) or CTRL6
  // (gyroscope) selects when it is read (clamped).
  void SetPhysical(Sensor sensor, Si value) ORV_EXCLUDES(model_mutex_);
  // Added to the accelerometer's (or gyroscope's) words while CTRL10 selects its self test.
  void SetSelfTestOffset(Sensor sensor, Vec offset) ORV_EXCLUDES(model_mutex_);
  // The oscillator's error; before the sensors run.
  void SetOscillatorError(double e) ORV_EXCLUDES(model_mutex_);
  // The reset bit reads set for `reads` reads after a reset; -1: for ever.
  void SetResetReads(int reads) ORV_EXCLUDES(model_mutex_);
  // Bit 5 of 0x1F (the chip is in its default state already), kept across resets.
  void SetDefaultStateDone(bool done);

  // ---- Time ----
  // Moves the stopped boot clock on by `ns`.
  void Advance(uint64_t ns);

  // ---- Inspection ----
  // A register of a bank as the chip holds it.
  uint8_t BankReg(uint8_t bank, uint8_t reg) ORV_EXCLUDES(model_mutex_);
  bool EspBit() { return (BankReg(kBankEsp, kRegEsp) & kEspBit) != 0; }
  uint8_t GyroOpMode() { return static_cast<uint8_t>((Peek(kRegCtrl2) >> 4) & 0x07); }
  uint64_t Produced(Sensor sensor) ORV_EXCLUDES(model_mutex_);
  // When sample `n` of the current run of `sensor` came (0: not in it).
  uint64_t SampleTimeNs(Sensor sensor, uint64_t n) ORV_EXCLUDES(model_mutex_);
  // A sensor's period as the chip runs it now (0: off).
  uint64_t PeriodNs(Sensor sensor) ORV_EXCLUDES(model_mutex_);

 private:
  void InstallHooks();
  void ApplyRatesLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  void RunLocked(Sensor sensor, uint64_t period_ns, uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  uint64_t RatePeriodLocked(uint8_t ctrl) const ORV_REQUIRES(model_mutex_);
  Vec WordsLocked(Sensor sensor, uint64_t n) const ORV_REQUIRES(model_mutex_);
  void ResetLocked(OrvSimRegChip::Regs& regs, uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  // The bank that holds `reg` while 0x00 selects `bank` (nullptr: the main bank).
  std::array<uint8_t, 256>* BankLocked(uint8_t reg) ORV_REQUIRES(model_mutex_);

  // Guards the model's state below. Taken inside the base's register lock (by the hooks), never
  // around a call into the base.
  OrvMutex model_mutex_;
  const uint8_t who_am_i_;
  std::array<Source, 3> sources_ ORV_GUARDED_BY(model_mutex_);
  std::array<std::optional<Si>, 3> physical_ ORV_GUARDED_BY(model_mutex_);
  std::array<Vec, 2> self_test_offset_ ORV_GUARDED_BY(model_mutex_) = {};
  double e_ ORV_GUARDED_BY(model_mutex_) = 0;
  double grid_ns_ ORV_GUARDED_BY(model_mutex_) = kGridNs;
  std::array<OrvSimSampleClock, 3> clocks_ ORV_GUARDED_BY(model_mutex_);
  std::array<uint64_t, 3> read_ ORV_GUARDED_BY(model_mutex_) = {};
  uint8_t ctrl1_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl2_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl6_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl8_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl10_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t bank_ ORV_GUARDED_BY(model_mutex_) = kBankMain;
  // The banked registers: the main bank's values of their addresses, and the two banks.
  std::array<uint8_t, 256> main_shadow_ ORV_GUARDED_BY(model_mutex_) = {};
  std::array<uint8_t, 256> embedded_ ORV_GUARDED_BY(model_mutex_) = {};
  std::array<uint8_t, 256> esp_ ORV_GUARDED_BY(model_mutex_) = {};
  OrvSimResetBusy reset_busy_ ORV_GUARDED_BY(model_mutex_);
  uint64_t tick_epoch_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
};

}  // namespace orv
