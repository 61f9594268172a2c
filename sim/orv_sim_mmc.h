// A simulated MEMSIC MMC5616 or MMC56X3X magnetometer (its identity a constructor argument): the
// product identity, the data registers (X, Y, Z as 16-bit big-endian words, 32768 at zero field,
// 0.09765625 uT per count) from a field the test sets, and the command register. While
// continuous measurement is on (CTRL0 written 0xA0 and CTRL2 0x10) the words follow the field;
// otherwise they change only on a measurement command (CTRL0 0x01), which measures the field then.
// A SET (0x08) or RESET (0x10) command shifts the next measurement by +d or -d counts per axis;
// the automatic self test (0x40) sets STATUS1 bit 5 when the test says the element is saturated.
// CTRL1, ODR and the thresholds are plain registers; the self-test reference values are set by the
// test; any data byte can be forced to read 0xFF.
#pragma once

#include <array>
#include <cstdint>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// As OrvSimRegChip; the set-up and inspection from any thread.
class OrvSimMmc : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegData = 0x00;
  static constexpr uint8_t kRegStatus1 = 0x18;
  static constexpr uint8_t kRegOdr = 0x1A;
  static constexpr uint8_t kRegCtrl0 = 0x1B;
  static constexpr uint8_t kRegCtrl1 = 0x1C;
  static constexpr uint8_t kRegCtrl2 = 0x1D;
  static constexpr uint8_t kRegXThd = 0x1E;
  static constexpr uint8_t kRegStXVal = 0x27;
  static constexpr uint8_t kRegWhoAmI = 0x39;
  static constexpr uint8_t kMmc5616Id = 0x11;
  static constexpr uint8_t kMmc56x3xId = 0x10;
  static constexpr float kUtPerCount = 0.09765625f;

  using Counts = std::array<int32_t, 3>;

  explicit OrvSimMmc(uint8_t id = kMmc5616Id);

  // ---- Set-up ----
  // The field in uT from now on.
  void SetField(float x, float y, float z) ORV_EXCLUDES(model_mutex_);
  // The shift of a measurement after SET (+d) or RESET (-d), in counts per axis.
  void SetSetResetShift(Counts d) ORV_EXCLUDES(model_mutex_);
  // What the automatic self test finds.
  void SetSaturated(bool saturated) ORV_EXCLUDES(model_mutex_);
  // Data byte `index` (0: X high ... 5: Z low) reads 0xFF while `forced`.
  void ForceByte(int index, bool forced) ORV_EXCLUDES(model_mutex_);

  // ---- Inspection ----
  bool Continuous();
  // Measurement commands taken so far.
  uint32_t Measurements() ORV_EXCLUDES(model_mutex_);
  // The word a field in uT reads as (rounded, clamped to 16 bits).
  static uint16_t WordOf(float ut);

 private:
  Counts FieldWordsLocked() const ORV_REQUIRES(model_mutex_);

  // Guards the model's state. Taken inside the base's register lock (by the hooks), never around a
  // call into the base.
  OrvMutex model_mutex_;
  std::array<float, 3> field_ ORV_GUARDED_BY(model_mutex_) = {};
  Counts shift_ ORV_GUARDED_BY(model_mutex_) = {};
  // The shift the next measurement takes: +1, -1 or 0.
  int next_shift_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool saturated_ ORV_GUARDED_BY(model_mutex_) = false;
  // CMM_FREQ_EN as CTRL0 last set it.
  bool freq_en_ ORV_GUARDED_BY(model_mutex_) = false;
  // The measurement the data registers hold outside continuous measurement.
  Counts words_ ORV_GUARDED_BY(model_mutex_) = {32768, 32768, 32768};
  std::array<bool, 6> forced_ ORV_GUARDED_BY(model_mutex_) = {};
  uint32_t measurements_ ORV_GUARDED_BY(model_mutex_) = 0;
};

}  // namespace orv
