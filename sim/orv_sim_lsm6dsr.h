// A simulated LSM6DSR inertial unit on I2C or I3C, written from its register map, on the shared
// parts of the simulated ST units (sim/orv_sim_st_imu.h): WHO_AM_I 0x6B (settable); CTRL3_C's
// software reset, which restores every register to its reset value (INTERNAL_FREQ_FINE 0x63 keeps
// the trim); the accelerometer (CTRL1_XL) and gyroscope (CTRL2_G) with their rate codes in bits
// 7..4 and their ranges; the self test's offset while CTRL5_C selects it; the wake-up, sleep and
// free-fall events latched in WAKE_UP_SRC 0x1B (with TAP_SRC and D6D_SRC 0 after it) while
// TAP_CFG0 = 0x41 latches them, cleared by their read, and routed to INT1 while TAP_CFG2 enables
// the interrupts; the FIFO's status at FIFO_STATUS1/2 0x3A/0x3B (a 10-bit count), its watermark in
// FIFO_CTRL1 and bit 0 of FIFO_CTRL2, 512 words unless the test sets another capacity; and the
// counter at 0x40 ticking every 25 us while CTRL10_C enables it (timestamp words too).
//
// The oscillator error `e` stretches every period and the tick by (1 + e) and trims
// INTERNAL_FREQ_FINE to match.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_st_imu.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up, time and read-backs from the
// test or a board's scene.
class OrvSimLsm6dsr : public OrvSimStImu {
 public:
  static constexpr uint8_t kWhoAmI = 0x6B;
  static constexpr uint8_t kRegCtrl1Xl = 0x10;
  static constexpr uint8_t kRegCtrl2G = 0x11;
  static constexpr uint8_t kRegCtrl3C = kRegCtrl3;
  static constexpr uint8_t kRegCtrl4C = 0x13;
  static constexpr uint8_t kRegCtrl5C = 0x14;
  static constexpr uint8_t kRegCtrl6C = 0x15;
  static constexpr uint8_t kRegCtrl8Xl = 0x17;
  static constexpr uint8_t kRegCtrl9Xl = 0x18;
  static constexpr uint8_t kRegCtrl10C = 0x19;
  static constexpr uint8_t kRegWakeUpSrc = 0x1B;
  static constexpr uint8_t kRegFifoStatus1 = 0x3A;
  static constexpr uint8_t kRegFifoStatus2 = 0x3B;
  static constexpr uint8_t kRegTapCfg2 = 0x58;
  static constexpr uint8_t kRegInternalFreqFine = 0x63;
  static constexpr size_t kDefaultCapacity = 512;
  // The nominal oscillator grid: the 13 Hz period over 512 samples, and the counter's tick.
  static constexpr double kGridNs = 76923076.0 / 512.0;
  static constexpr double kTickNs = 25000.0;

  explicit OrvSimLsm6dsr(uint8_t who_am_i = kWhoAmI);

  // The oscillator's error; before the sensors run.
  void SetOscillatorError(double e) ORV_EXCLUDES(model_mutex_);
  int8_t InternalFreqFine() { return static_cast<int8_t>(Peek(kRegInternalFreqFine)); }

 protected:
  uint64_t GridPeriodLocked(uint32_t coefficient) const override ORV_REQUIRES(model_mutex_);
  uint64_t AccelPeriodLocked() const override ORV_REQUIRES(model_mutex_);
  uint64_t GyroPeriodLocked() const override ORV_REQUIRES(model_mutex_);
  uint64_t TempPeriodLocked() const override ORV_REQUIRES(model_mutex_);
  uint8_t RateCodesLocked() const override ORV_REQUIRES(model_mutex_);
  uint16_t WatermarkLocked() const override ORV_REQUIRES(model_mutex_) {
    return static_cast<uint16_t>(fifo_ctrl_[0] | ((fifo_ctrl_[1] & 0x01) << 8));
  }
  bool TimestampsOnLocked() const override ORV_REQUIRES(model_mutex_) { return (ctrl10_c_ & 0x20) != 0; }
  bool EventInterruptsOnLocked() const override ORV_REQUIRES(model_mutex_) { return (tap_cfg2_ & 0x80) != 0; }
  double LsbLocked(Sensor sensor) const override ORV_REQUIRES(model_mutex_);
  int SelfTestSignLocked(Sensor sensor) const override ORV_REQUIRES(model_mutex_);
  void ResetRegsLocked(OrvSimRegChip::Regs& regs) override ORV_REQUIRES(model_mutex_);

 private:
  uint64_t grid_ns_ ORV_GUARDED_BY(model_mutex_);
  // The registers the time-driven parts use, as last written (kept by their hooks).
  uint8_t ctrl1_xl_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl2_g_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl5_c_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t ctrl10_c_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t tap_cfg2_ ORV_GUARDED_BY(model_mutex_) = 0;
};

}  // namespace orv
