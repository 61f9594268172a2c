// A simulated STMicro LIS2MDL magnetometer with its temperature sensor: the chip identity, the
// configuration registers CFG_REG_A to INT_CTRL_REG as plain registers, and readings in time at
// the output data rate CFG_REG_A selects (code n of bits 3..2: 10, 20, 50 or 100 Hz) while its mode
// bits say continuous (0). Each new reading measures the field and the temperature the test set,
// plus the self-test field while CFG_REG_C has its self-test bit (0x02): a sound chip's, 15 uT on
// each axis (its self test passes from 1.5 to 30 uT), unless the test sets another. A reading sets
// the status register's bit 3 (until the data registers are read) and asserts the data-ready
// output, which OrvSimGpioController::ConnectChip wires to a line. Data are signed 16-bit
// little-endian: 0.15 uT per count; the temperature 8 counts per degree Celsius from 25.
#pragma once

#include <array>
#include <cstdint>
#include <thread>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_sample_clock.h"

namespace orv {

// As OrvSimRegChip; the set-up and inspection from any thread. Its data-ready output is driven
// from a thread of its own, which the destructor ends.
class OrvSimLis2mdl : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegWhoAmI = 0x4F;
  static constexpr uint8_t kRegCfgA = 0x60;
  static constexpr uint8_t kRegCfgB = 0x61;
  static constexpr uint8_t kRegCfgC = 0x62;
  static constexpr uint8_t kRegIntCtrl = 0x63;
  static constexpr uint8_t kRegStatus = 0x67;
  static constexpr uint8_t kRegData = 0x68;
  static constexpr uint8_t kRegTemp = 0x6E;
  static constexpr uint8_t kId = 0x40;
  static constexpr float kUtPerCount = 0.15f;
  // CFG_REG_A after reset: idle.
  static constexpr uint8_t kResetCfgA = 0x03;

  using Vec = std::array<float, 3>;

  explicit OrvSimLis2mdl(uint8_t id = kId);
  ~OrvSimLis2mdl() override;

  // ---- Set-up ----
  // What each new reading measures from now on: uT, and degrees Celsius.
  void SetField(Vec ut) ORV_EXCLUDES(model_mutex_);
  void SetTemperature(float celsius) ORV_EXCLUDES(model_mutex_);
  // The self-test field of a sound chip, in uT on each axis.
  static constexpr float kSelfTestUt = 15.0f;

  // Added to the field while the self-test bit is set, in uT (kSelfTestUt on each axis until set).
  void SetSelfTestOffset(Vec ut) ORV_EXCLUDES(model_mutex_);

  // ---- Inspection ----
  // Readings produced so far.
  uint64_t Produced() ORV_EXCLUDES(model_mutex_);
  // The words a value reads as (rounded, clamped to 16 bits).
  static int16_t FieldWord(float ut);
  static int16_t TempWord(float celsius);

 private:
  // From `now_ns` on, at the rate CFG_REG_A (`cfg_a`) gives, or not at all.
  void ConfigureLocked(uint8_t cfg_a, uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  // Asserts data-ready once for each reading produced since the last time.
  void Pace() ORV_EXCLUDES(model_mutex_);

  // Guards the model's state. Taken inside the base's register lock (by the hooks), never around a
  // call into the base.
  OrvMutex model_mutex_;
  OrvConditionVariable changed_;
  Vec field_ ORV_GUARDED_BY(model_mutex_) = {};
  Vec offset_ ORV_GUARDED_BY(model_mutex_) = {kSelfTestUt, kSelfTestUt, kSelfTestUt};
  float temperature_ ORV_GUARDED_BY(model_mutex_) = 25.0f;
  bool self_test_ ORV_GUARDED_BY(model_mutex_) = false;
  OrvSimSampleClock samples_ ORV_GUARDED_BY(model_mutex_);
  // Readings the data registers gave, and readings data-ready was asserted for.
  uint64_t read_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t signalled_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool stop_ ORV_GUARDED_BY(model_mutex_) = false;
  std::thread pacer_;
};

}  // namespace orv
