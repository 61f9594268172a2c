/*
 * The constructor builds the sensor's behaviour from hooks on the data registers and two control
 * registers. The test side changes the field, the shift and the flags; writes to the control
 * registers turn these into measured words, and data reads split the words into bytes. The hooks
 * run inside the base's register lock and then take model_mutex_, so code here must not call the
 * base while it holds model_mutex_.
 */
#include "sim/orv_sim_mmc.h"

#include <algorithm>
#include <cmath>

namespace orv {

namespace {

constexpr uint8_t kCmdTmm = 0x01;
constexpr uint8_t kCmdSet = 0x08;
constexpr uint8_t kCmdReset = 0x10;
constexpr uint8_t kCmdAutoSt = 0x40;
constexpr uint8_t kCmmFreqEn = 0x80;
constexpr uint8_t kCommands = kCmdTmm | kCmdSet | kCmdReset | kCmdAutoSt;
constexpr uint8_t kCmmEn = 0x10;
constexpr uint8_t kSaturated = 0x20;

}  // namespace

OrvSimMmc::OrvSimMmc(uint8_t id) {
  SetResetValue(kRegWhoAmI, id);
  SetReadOnlyMask(kRegWhoAmI, 0xFF);
  SetReadOnlyMask(kRegStatus1, 0xFF);
  for (uint8_t reg = kRegData; reg < kRegData + 6; reg++) {
    SetReadOnlyMask(reg, 0xFF);
    SetReadHook(reg, [this](Regs& regs, uint8_t r) {
      OrvLockGuard lock(model_mutex_);
      // In continuous measurement a read from X's high byte takes the field as it is now; the
      // bytes after it in the same burst belong to that measurement, as on the chip, even when the
      // field moves during the read.
      const bool continuous = freq_en_ && (regs[kRegCtrl2] & kCmmEn) != 0;
      if (continuous && r == kRegData) {
        words_ = FieldWordsLocked();
      }
      // Even indexes are high bytes: register 0x03 has index 3, the low byte of word 1 (Y).
      const int index = r - kRegData;
      if (forced_[static_cast<size_t>(index)]) {
        return uint8_t{0xFF};
      }
      const int32_t word = words_[static_cast<size_t>(index / 2)];
      return static_cast<uint8_t>(index % 2 == 0 ? word >> 8 : word & 0xFF);
    });
  }
  SetWriteHook(kRegCtrl0, [this](Regs& regs, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    // Command writes leave freq_en_ alone: 0xA0 shares no bit with kCommands (0x59) and sets it,
    // while 0x01 does not touch it.
    if ((value & kCommands) == 0) {
      freq_en_ = (value & kCmmFreqEn) != 0;
    }
    if ((value & kCmdSet) != 0) {
      next_shift_ = 1;
    }
    if ((value & kCmdReset) != 0) {
      next_shift_ = -1;
    }
    if ((value & kCmdAutoSt) != 0) {
      // Written straight into the array: the read-only mask stops bus writes only, and Poke would
      // need the lock already held here.
      regs[kRegStatus1] =
          static_cast<uint8_t>(saturated_ ? regs[kRegStatus1] | kSaturated : regs[kRegStatus1] & ~kSaturated);
    }
    // Tested after SET and RESET, so one write of 0x09 measures with the new shift. The shift
    // serves one measurement: 32768 with d = 100 after RESET gives 32668, the next one 32768
    // again.
    if ((value & kCmdTmm) != 0) {
      words_ = FieldWordsLocked();
      for (size_t i = 0; i < 3; i++) {
        words_[i] = std::clamp(words_[i] + next_shift_ * shift_[i], 0, 65535);
      }
      next_shift_ = 0;
      measurements_++;
    }
  });
  // The measurement that stood when continuous measurement stops is what the registers keep.
  SetWriteHook(kRegCtrl2, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    // freq_en_ stays set, so setting the CTRL2 bit again resumes continuous measurement.
    if ((value & kCmmEn) == 0 && freq_en_) {
      words_ = FieldWordsLocked();
    }
  });
}

uint16_t OrvSimMmc::WordOf(float ut) {
  // 10 uT is 102.4 counts, rounded to 102, so the word is 32870; 3200 uT would be 65536 and clamps
  // to 65535.
  return static_cast<uint16_t>(std::clamp(std::lround(ut / kUtPerCount) + 32768L, 0L, 65535L));
}

OrvSimMmc::Counts OrvSimMmc::FieldWordsLocked() const {
  return {WordOf(field_[0]), WordOf(field_[1]), WordOf(field_[2])};
}

void OrvSimMmc::SetField(float x, float y, float z) {
  OrvLockGuard lock(model_mutex_);
  field_ = {x, y, z};
}

void OrvSimMmc::SetSetResetShift(Counts d) {
  OrvLockGuard lock(model_mutex_);
  shift_ = d;
}

void OrvSimMmc::SetSaturated(bool saturated) {
  OrvLockGuard lock(model_mutex_);
  saturated_ = saturated;
}

void OrvSimMmc::ForceByte(int index, bool forced) {
  OrvLockGuard lock(model_mutex_);
  // An index outside 0..5 makes at() throw; a negative one becomes a huge size_t.
  forced_.at(static_cast<size_t>(index)) = forced;
}

bool OrvSimMmc::Continuous() {
  // Peek takes the register lock, so it comes before model_mutex_, in the order the hooks use.
  const bool cmm = (Peek(kRegCtrl2) & kCmmEn) != 0;
  OrvLockGuard lock(model_mutex_);
  return cmm && freq_en_;
}

uint32_t OrvSimMmc::Measurements() {
  OrvLockGuard lock(model_mutex_);
  return measurements_;
}

}  // namespace orv
