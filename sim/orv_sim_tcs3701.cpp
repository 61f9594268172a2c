/*
 * Registers are modelled with hooks that run on bus access: a data read computes its value at that
 * moment from the scene, the gain and the enable bits, so no clock drives the chip. A calibration
 * likewise advances only by being polled. The hooks take model_mutex_ inside the base's register
 * lock, so the methods that use Peek or Poke must not hold that mutex while they do.
 */
#include "sim/orv_sim_tcs3701.h"

#include <algorithm>
#include <cmath>

namespace orv {

namespace {

constexpr uint8_t kPon = 0x01;
constexpr uint8_t kAen = 0x02;
constexpr uint8_t kPen = 0x04;
constexpr uint8_t kCalibDone = 0x01;
constexpr size_t kAdataBytes = 12;

uint16_t Le16(const OrvSimRegChip::Regs& regs, uint8_t reg) {
  // The lower address holds the low byte: 0xE7 at 0xCA and 0x03 at 0xCB give an ASTEP of 999.
  return static_cast<uint16_t>(regs[reg] | regs[static_cast<uint8_t>(reg + 1)] << 8);
}

}  // namespace

OrvSimTcs3701::OrvSimTcs3701(uint8_t id) {
  SetResetValue(kRegId, id);
  SetReadOnlyMask(kRegId, 0xFF);
  SetWriteOneToClearMask(kRegStatus, 0xFF);
  // The chip's own: written only by its engines.
  for (uint8_t reg = kRegAdata; reg < kRegAdata + kAdataBytes; reg++) {
    SetReadOnlyMask(reg, 0xFF);
  }
  SetReadOnlyMask(kRegPdata, 0xFF);
  SetReadOnlyMask(kRegPdata + 1, 0xFF);
  // CALIBSTAT: set by the calibration, its bits cleared by writing 1s (7 clears it).
  SetReadOnlyMask(kRegCalibStat, 0xF8);
  SetWriteOneToClearMask(kRegCalibStat, 0x07);

  SetWriteHook(kRegEnable, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    enable_writes_.push_back(value);
    if (enable_writes_.size() > kMaxLog) {
      enable_writes_.pop_front();
    }
  });
  SetReadHook(kRegEnable, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    // The override changes only what the bus reads; measuring tests regs[kRegEnable] itself.
    return enable_read_.value_or(regs[reg]);
  });
  SetWriteHook(kRegStatus, [this](Regs& regs, uint8_t, uint8_t) { UpdateLine(regs); });
  SetWriteHook(kRegIntEnable, [this](Regs& regs, uint8_t, uint8_t) { UpdateLine(regs); });

  // A block read of ADATA sees one measurement: the words are taken as its first byte is read.
  for (uint8_t i = 0; i < kAdataBytes; i++) {
    SetReadHook(static_cast<uint8_t>(kRegAdata + i), [this, i](Regs& regs, uint8_t reg) {
      // The other eleven bytes return what the first one left in regs, so a scene set in the
      // middle of a block read cannot split a word. A read that starts further in gets the
      // previous snapshot.
      if (i == 0) {
        OrvLockGuard lock(model_mutex_);
        for (size_t ch = 0; ch < 6; ch++) {
          const uint16_t w = WordLocked(regs, ch);
          regs[kRegAdata + 2 * ch] = static_cast<uint8_t>(w);
          regs[kRegAdata + 2 * ch + 1] = static_cast<uint8_t>(w >> 8);
        }
      }
      return regs[reg];
    });
  }
  SetReadHook(kRegPdata, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    const uint16_t p = (regs[kRegEnable] & kPen) != 0 ? pdata_ : 0;
    regs[kRegPdata] = static_cast<uint8_t>(p);
    regs[kRegPdata + 1] = static_cast<uint8_t>(p >> 8);
    return regs[reg];
  });

  SetWriteHook(kRegCalib, [this](Regs& regs, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    // A start without power is ignored, and a start during a calibration begins its count afresh.
    if ((value & 0x01) != 0 && (regs[kRegEnable] & kPon) != 0) {
      calib_running_ = true;
      calib_left_ = calib_reads_;
      calibrations_++;
    } else if ((value & 0x01) == 0) {
      calib_running_ = false;
    }
  });
  SetReadHook(kRegCalibStat, [this](Regs& regs, uint8_t reg) {
    bool finished = false;
    {
      OrvLockGuard lock(model_mutex_);
      // With 3 reads set, the first two leave 2 and 1, and the third finishes and already returns
      // the done bit. A start with 0 never passes the middle test.
      if (calib_running_ && calib_left_ > 0 && --calib_left_ == 0) {
        calib_running_ = false;
        finished = true;
        regs[reg] |= kCalibDone;
        regs[kRegStatus] |= kStatusCalib;
        regs[kRegPoffset] = static_cast<uint8_t>(calib_offset_);
        regs[kRegPoffset + 1] = static_cast<uint8_t>(calib_offset_ >> 8);
      }
    }
    if (finished) {
      UpdateLine(regs);
    }
    return regs[reg];
  });
}

uint16_t OrvSimTcs3701::WordLocked(const Regs& regs, size_t ch) {
  if ((regs[kRegEnable] & (kPon | kAen)) != (kPon | kAen)) {
    return 0;
  }
  // Codes above 12 count as 12, a factor of 2048; code 0 gives one half.
  const int code = std::min(regs[kRegCfg1] & 0x1F, 12);
  const double factor = std::ldexp(1.0, code - 1);
  const double steps = static_cast<double>(Le16(regs, kRegAstep)) + 1.0;
  const double counts = scene_[ch] * factor * steps / 1000.0;
  // With ASTEP 999 and code 9, a scene value of 2 gives 2 * 256 * 1000 / 1000 = 512, while 5 would
  // give 1280 and saturates at 1000. ASTEP 0xFFFF makes 65536 steps, so the second bound keeps the
  // result within 16 bits.
  const double limit = std::min(steps, 65535.0);
  return static_cast<uint16_t>(std::clamp(counts, 0.0, limit));
}

void OrvSimTcs3701::UpdateLine(const Regs& regs) { SetIrq((regs[kRegStatus] & regs[kRegIntEnable]) != 0); }

void OrvSimTcs3701::SetScene(const Scene& scene) {
  OrvLockGuard lock(model_mutex_);
  scene_ = scene;
}

void OrvSimTcs3701::SetPdata(uint16_t pdata) {
  OrvLockGuard lock(model_mutex_);
  pdata_ = pdata;
}

void OrvSimTcs3701::SetCalibration(uint32_t reads, uint16_t offset) {
  OrvLockGuard lock(model_mutex_);
  // The count is copied at the next start, but the offset is read at the finish, so a new offset
  // also reaches a calibration already running.
  calib_reads_ = reads;
  calib_offset_ = offset;
}

void OrvSimTcs3701::SetEnableReadOverride(std::optional<uint8_t> value) {
  OrvLockGuard lock(model_mutex_);
  enable_read_ = value;
}

void OrvSimTcs3701::RaiseStatus(uint8_t bits) {
  Poke(kRegStatus, static_cast<uint8_t>(Peek(kRegStatus) | bits));
  if ((Peek(kRegStatus) & Peek(kRegIntEnable)) != 0) {
    SetIrq(true);
  }
}

std::vector<uint8_t> OrvSimTcs3701::EnableWrites() {
  OrvLockGuard lock(model_mutex_);
  return {enable_writes_.begin(), enable_writes_.end()};
}

uint32_t OrvSimTcs3701::CalibrationsStarted() {
  OrvLockGuard lock(model_mutex_);
  return calibrations_;
}

uint16_t OrvSimTcs3701::AdataWord(size_t ch) {
  Regs regs{};
  for (size_t r = 0; r < regs.size(); r++) {
    regs[r] = Peek(static_cast<uint8_t>(r));
  }
  OrvLockGuard lock(model_mutex_);
  return WordLocked(regs, ch);
}

uint16_t OrvSimTcs3701::Peek16(uint8_t reg) {
  return static_cast<uint16_t>(Peek(reg) | Peek(static_cast<uint8_t>(reg + 1)) << 8);
}

}  // namespace orv
