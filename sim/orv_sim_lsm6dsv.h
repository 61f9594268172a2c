// A simulated LSM6DSV inertial unit on I2C or I3C, written from its register map, on the shared
// parts of the simulated ST units (sim/orv_sim_st_imu.h): WHO_AM_I 0x70 (settable); CTRL3 0x12's
// software reset, which restores every register to its reset value (INTERNAL_FREQ 0x4F keeps the
// trim, 0x1F what the test set); the register banks selected at 0x00 (0x40: the bank holding 0x38,
// 0x39 and 0x65; 0x80: the bank holding 0x02, whose bit 2 is the gyroscope's ESP bit), each bank's
// registers kept apart from the main bank's; the accelerometer (CTRL1) and gyroscope (CTRL2) with
// their ODR field (bits 3..0) and operating mode (bits 6..4; a gyroscope in sleep mode 4 makes no
// samples), their ranges in CTRL8 and CTRL6; the self test's offset while CTRL10 0x19 selects it;
// the wake-up, sleep and free-fall events latched in WAKE_UP_SRC 0x45 while TAP_CFG0 bit 0 latches
// them (bit 5: cleared by their read), routed to INT1 while FUNCTIONS_ENABLE 0x50 bit 7 enables
// the embedded interrupts; the FIFO's watermark in FIFO_CTRL1, COUNTER_BDR_REG1/2 at 0x0B/0x0C as
// written, its status at FIFO_STATUS1/2 0x1B/0x1C (a 9-bit count) with ALL_INT_SRC 0x1D reading 0
// before STATUS_REG, 511 words unless the test sets another capacity; and the 32-bit counter at
// 0x40 ticking every 21.75 us, whose timestamp words the FIFO takes while FUNCTIONS_ENABLE bit 6
// runs it.
//
// Samples come on the 7680 Hz oscillator's grid. The oscillator error `e` stretches every period
// and the tick by (1 + e) and trims INTERNAL_FREQ to match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_st_imu.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up, time and read-backs from the
// test or a board's scene.
class OrvSimLsm6dsv : public OrvSimStImu {
 public:
  static constexpr uint8_t kWhoAmI = 0x70;
  static constexpr uint8_t kRegFuncCfgAccess = 0x00;
  static constexpr uint8_t kRegEsp = 0x02;
  static constexpr uint8_t kRegCounterBdr1 = 0x0B;
  static constexpr uint8_t kRegCounterBdr2 = 0x0C;
  static constexpr uint8_t kRegCtrl1 = 0x10;
  static constexpr uint8_t kRegCtrl2 = 0x11;
  static constexpr uint8_t kRegCtrl6 = 0x15;
  static constexpr uint8_t kRegCtrl8 = 0x17;
  static constexpr uint8_t kRegCtrl9 = 0x18;
  static constexpr uint8_t kRegCtrl10 = 0x19;
  static constexpr uint8_t kRegFifoStatus1 = 0x1B;
  static constexpr uint8_t kRegFifoStatus2 = 0x1C;
  static constexpr uint8_t kRegAllIntSrc = 0x1D;
  static constexpr uint8_t kRegDefaultState = 0x1F;
  static constexpr uint8_t kRegWakeUpSrc = 0x45;
  static constexpr uint8_t kRegInternalFreq = 0x4F;
  static constexpr uint8_t kRegFunctionsEnable = 0x50;
  static constexpr uint8_t kRegInactivityThs = 0x55;
  // The banks 0x00 selects.
  static constexpr uint8_t kBankMain = 0x00;
  static constexpr uint8_t kBankEmbedded = 0x40;
  static constexpr uint8_t kBankEsp = 0x80;
  static constexpr uint8_t kEspBit = 0x04;
  static constexpr size_t kDefaultCapacity = 511;
  // The oscillator's step and the counter's tick.
  static constexpr double kGridNs = 1e9 / 7680.0;
  static constexpr double kTickNs = 21750.0;

  explicit OrvSimLsm6dsv(uint8_t who_am_i = kWhoAmI);

  // ---- Set-up ----
  // The oscillator's error; before the sensors run.
  void SetOscillatorError(double e) ORV_EXCLUDES(model_mutex_);
  // Bit 5 of 0x1F (the chip is in its default state already), kept across resets.
  void SetDefaultStateDone(bool done);

  // ---- Reading back ----
  // A register of a bank as the chip holds it.
  uint8_t BankReg(uint8_t bank, uint8_t reg) ORV_EXCLUDES(model_mutex_);
  bool EspBit() { return (BankReg(kBankEsp, kRegEsp) & kEspBit) != 0; }
  uint8_t GyroOpMode() { return static_cast<uint8_t>((Peek(kRegCtrl2) >> 4) & 0x07); }

 protected:
  uint64_t GridPeriodLocked(uint32_t coefficient) const override ORV_REQUIRES(model_mutex_) {
    return coefficient * grid_ns_;
  }
  uint64_t AccelPeriodLocked() const override ORV_REQUIRES(model_mutex_);
  uint64_t GyroPeriodLocked() const override ORV_REQUIRES(model_mutex_);
  uint64_t TempPeriodLocked() const override ORV_REQUIRES(model_mutex_);
  uint8_t RateCodesLocked() const override ORV_REQUIRES(model_mutex_) {
    return static_cast<uint8_t>((ctrl2_ & 0x0F) << 4 | (ctrl1_ & 0x0F));
  }
  uint16_t WatermarkLocked() const override ORV_REQUIRES(model_mutex_) { return fifo_ctrl_[0]; }
  bool TimestampsOnLocked() const override ORV_REQUIRES(model_mutex_) { return (functions_enable_ & 0x40) != 0; }
  bool EventInterruptsOnLocked() const override ORV_REQUIRES(model_mutex_) { return (functions_enable_ & 0x80) != 0; }
  double LsbLocked(Sensor sensor) const override ORV_REQUIRES(model_mutex_);
  int SelfTestSignLocked(Sensor sensor) const override ORV_REQUIRES(model_mutex_);
  void ResetRegsLocked(OrvSimRegChip::Regs& regs) override ORV_REQUIRES(model_mutex_);

 private:
  void InstallChipHooks();
  uint64_t RatePeriodLocked(uint8_t ctrl) const ORV_REQUIRES(model_mutex_);
  // The bank that holds `reg` while 0x00 selects `bank` (nullptr: the main bank).
  std::array<uint8_t, 256>* BankLocked(uint8_t reg) ORV_REQUIRES(model_mutex_);

  uint64_t grid_ns_ ORV_GUARDED_BY(model_mutex_);
  uint8_t ctrl1_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl2_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl6_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl8_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl10_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t functions_enable_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t bank_ ORV_GUARDED_BY(model_mutex_) = kBankMain;
  // The banked registers: the main bank's values of their addresses, and the two banks.
  std::array<uint8_t, 256> main_shadow_ ORV_GUARDED_BY(model_mutex_) = {};
  std::array<uint8_t, 256> embedded_ ORV_GUARDED_BY(model_mutex_) = {};
  std::array<uint8_t, 256> esp_ ORV_GUARDED_BY(model_mutex_) = {};
};

}  // namespace orv
