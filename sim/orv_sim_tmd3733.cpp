/*
 * Models the chip around two register images: write hooks copy the driver's settings into kept_,
 * and read hooks answer from out_. StepLocked turns the settings, together with the light, counts
 * and PDATA the test sets, into data and status bits. Steps come from Step, or from CatchUpLocked
 * when a tick, a STATUS read, or a settings or CALIB write finds a new frame on the sample clock.
 * Those writes catch up before they change anything, so a due frame still sees the old state.
 */
#include "sim/orv_sim_tmd3733.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint8_t kEnablePon = 0x01;
constexpr uint8_t kEnableProx = 0x08;
constexpr uint8_t kEnableAls = 0x10;
constexpr size_t kAlsDataBytes = 16;
constexpr uint32_t kMaxCount = 0xFFFFFF;

}  // namespace

OrvSimTmd3733::OrvSimTmd3733(std::array<uint8_t, 3> id) {
  for (size_t i = 0; i < id.size(); i++) {
    SetResetValue(static_cast<uint8_t>(kRegId + i), id[i]);
    SetReadOnlyMask(static_cast<uint8_t>(kRegId + i), 0xFF);
  }
  // The VSYNC frequency setting starts at 60 Hz.
  SetResetValue(kRegVsyncTarget, 0xFF);
  SetResetValue(kRegVsyncTarget + 1, 0x17);
  // The hooks fill kept_ on writes alone, so the reset value is repeated here; left at 0, the
  // frame would last one unit, 2,712 ns. 0x17FF is 6143, and 6144 units make 16,666,666 ns.
  kept_[kRegVsyncTarget] = 0xFF;
  kept_[kRegVsyncTarget + 1] = 0x17;

  // What configures measuring: each write takes effect from its time on.
  std::vector<uint8_t> kept = {kRegEnable, kRegAstep, kRegAstep + 1, kRegGains, kRegGains + 1, kRegModGain4,
                               kRegPers, kRegIntEnable, kRegVsyncTarget, kRegVsyncTarget + 1};
  for (uint8_t i = 0; i < 6; i++) {
    kept.push_back(static_cast<uint8_t>(kRegAlsThresholds + i));
  }
  for (uint8_t i = 0; i < 4; i++) {
    kept.push_back(static_cast<uint8_t>(kRegProxThresholds + i));
  }
  for (uint8_t reg : kept) {
    SetWriteHook(reg, [this](Regs&, uint8_t r, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      const uint64_t now = OrvGetCurrentTimeNs();
      // What was due before the change measures with the old settings.
      const bool interrupt = CatchUpLocked(now);
      kept_[r] = value;
      if (r == kRegEnable) {
        enable_writes_.push_back(value);
        if (enable_writes_.size() > kMaxLog) {
          enable_writes_.pop_front();
        }
      }
      // These registers decide whether the clock runs and how long a frame is; the other settings
      // matter only when a step reads them.
      if (r == kRegEnable || r == kRegVsyncTarget || r == kRegVsyncTarget + 1) {
        RestartLocked(now);
      }
      if (interrupt) {
        SetIrq(true);
      }
    });
  }

  // What the chip answers.
  std::vector<uint8_t> out = {kRegStatus, kRegCalibStat, kRegAxtalk, kRegAxtalk + 1};
  for (uint8_t i = 0; i < kAlsDataBytes; i++) {
    out.push_back(static_cast<uint8_t>(kRegAlsData + i));
  }
  for (uint8_t reg : {kRegPdata, kRegTemp, kRegVamb, kRegVsyncPeriod}) {
    out.push_back(reg);
    out.push_back(static_cast<uint8_t>(reg + 1));
  }
  for (uint8_t reg : out) {
    SetReadHook(reg, [this](Regs&, uint8_t r) {
      OrvLockGuard lock(model_mutex_);
      // Data registers are answered without measuring, so data read after STATUS belong to the
      // step this read made, unless another step falls in between.
      if (r == kRegStatus && CatchUpLocked(OrvGetCurrentTimeNs())) {
        SetIrq(true);
      }
      return out_[r];
    });
  }
  SetWriteHook(kRegStatus, [this](Regs& regs, uint8_t r, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    // Written 1s clear and 0s keep: 0x18 written with 0x08 leaves 0x10.
    out_[r] = static_cast<uint8_t>(out_[r] & ~value);
    regs[r] = 0;
  });
  SetWriteHook(kRegCalibStat, [this](Regs& regs, uint8_t r, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    out_[r] = static_cast<uint8_t>(out_[r] & ~value);
    regs[r] = 0;
  });
  for (uint8_t reg : {kRegAxtalk, static_cast<uint8_t>(kRegAxtalk + 1)}) {
    SetWriteHook(reg, [this](Regs&, uint8_t r, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      out_[r] = value;
    });
  }
  SetWriteHook(kRegCalib, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    const uint64_t now = OrvGetCurrentTimeNs();
    // Catching up before calibrating_ is set keeps a frame that was already due from finishing the
    // new calibration at once.
    const bool interrupt = CatchUpLocked(now);
    // Writing 1 during a calibration neither counts another nor clears CALIBSTAT; a value with bit
    // 0 clear abandons it without a result.
    if ((value & 1) != 0 && !calibrating_) {
      // A new calibration starts from a clear status.
      calibrating_ = true;
      calibrations_++;
      out_[kRegCalibStat] = 0;
    } else if ((value & 1) == 0) {
      calibrating_ = false;
    }
    // A calibration alone keeps a powered chip stepping, so starting or abandoning one can change
    // the period.
    RestartLocked(now);
    if (interrupt) {
      SetIrq(true);
    }
  });
}

uint32_t OrvSimTmd3733::Count(double per_ms, uint8_t gain, uint16_t astep) {
  const double t_ms = (astep + 1.0) * kUnitNs / 1e6;
  // For 100 counts per ms, gain code 8 and ASTEP 999, the time is 2.7127 ms and the result 1085.
  // Gain code 10 would give 4340, which the full scale of 1001 x 4 limits to 4004.
  const double raw = std::round(4.0 * per_ms * t_ms * std::ldexp(1.0, static_cast<int>(gain) - 8));
  const double full = std::min<double>((astep + 2.0) * 4.0, kMaxCount);
  return static_cast<uint32_t>(std::clamp(raw, 0.0, full));
}

// Joins little-endian bytes of kept_, at most 4: FF 17 gives 0x17FF.
uint32_t OrvSimTmd3733::Le(uint8_t reg, size_t bytes) const {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes; i++) {
    v |= static_cast<uint32_t>(kept_[static_cast<uint8_t>(reg + i)]) << (8 * i);
  }
  return v;
}

// Channels 0 to 3 are packed two to a byte, the even one in the low nibble: 0x95 in the second
// gain byte means code 5 for channel 2 and 9 for channel 3.
uint8_t OrvSimTmd3733::GainCodeLocked(size_t channel) const {
  if (channel == 4) {
    return kept_[kRegModGain4] & 0x0F;
  }
  return static_cast<uint8_t>((kept_[kRegGains + channel / 2] >> ((channel % 2) * 4)) & 0x0F);
}

bool OrvSimTmd3733::StepLocked() {
  // Counted before the power check, so a step without power counts too, though it leaves data and
  // status alone.
  steps_++;
  const uint8_t enable = kept_[kRegEnable];
  if ((enable & kEnablePon) == 0) {
    return false;
  }
  uint8_t bits = 0;
  if ((enable & kEnableAls) != 0) {
    const auto astep = static_cast<uint16_t>(Le(kRegAstep, 2));
    std::array<uint32_t, 5> counts{};
    if (counts_) {
      counts = *counts_;
    } else {
      const double per_ms[5] = {light_.clear, light_.red, light_.green, light_.blue, light_.fifth};
      for (size_t ch = 0; ch < 5; ch++) {
        counts[ch] = Count(per_ms[ch], GainCodeLocked(ch), astep);
      }
    }
    out_[kRegAlsData] = 0;
    for (size_t ch = 0; ch < 5; ch++) {
      const uint32_t c = std::min(counts[ch], kMaxCount);
      for (size_t b = 0; b < 3; b++) {
        // Channel 1 starts at 0xC4, and the last byte of channel 4 lands at 0xCF, the end of the
        // block.
        out_[kRegAlsData + 1 + 3 * ch + b] = static_cast<uint8_t>(c >> (8 * b));
      }
    }
    const bool persists = (kept_[kRegPers] & 0x0F) != 0;
    const uint32_t low = Le(kRegAlsThresholds, 3);
    const uint32_t high = Le(kRegAlsThresholds + 3, 3);
    // The limits themselves lie inside: with 100 and 500, a count of 500 sets no bit and 501 does.
    // Any nonzero persistence acts alike; consecutive cycles are not counted.
    if (!persists || counts[0] < low || counts[0] > high) {
      bits |= kStatusAls;
    }
  }
  if ((enable & kEnableProx) != 0) {
    out_[kRegPdata] = static_cast<uint8_t>(pdata_);
    out_[kRegPdata + 1] = static_cast<uint8_t>(pdata_ >> 8);
    const bool persists = (kept_[kRegPers] >> 4) != 0;
    const uint32_t pilt = Le(kRegProxThresholds, 2);
    const uint32_t piht = Le(kRegProxThresholds + 2, 2);
    if (!persists || pdata_ < pilt || pdata_ > piht) {
      bits |= kStatusProx;
    }
  }
  // With outcome 0 the calibration stays running through every step.
  if (calibrating_ && calib_outcome_ != 0) {
    calibrating_ = false;
    out_[kRegCalibStat] = static_cast<uint8_t>(out_[kRegCalibStat] | calib_outcome_);
    // A crosstalk of -5 is stored as 5 and 1; -300 saturates to 255 and 1.
    out_[kRegAxtalk] = static_cast<uint8_t>(std::min(std::abs(static_cast<int>(calib_axtalk_)), 255));
    out_[kRegAxtalk + 1] = calib_axtalk_ < 0 ? 1 : 0;
    bits |= kStatusCalib;
  }
  out_[kRegStatus] = static_cast<uint8_t>(out_[kRegStatus] | bits);
  // Tests this step's bits alone, so an older status bit still uncleared does not interrupt again.
  return (bits & kept_[kRegIntEnable]) != 0;
}

void OrvSimTmd3733::RestartLocked(uint64_t now_ns) {
  const uint8_t enable = kept_[kRegEnable];
  const bool running = (enable & kEnablePon) != 0 && ((enable & (kEnableAls | kEnableProx)) != 0 || calibrating_);
  const uint64_t frame = static_cast<uint64_t>((Le(kRegVsyncTarget, 2) + 1.0) * kUnitNs);
  const uint64_t period = running ? std::max<uint64_t>(frame, 1) : 0;
  // An unchanged period leaves the clock alone, so rewriting ENABLE with the same value does not
  // shift the frames.
  if (period != clock_.period_ns()) {
    clock_.Run(now_ns, period);
  }
}

// Several missed frames collapse into one step: with measured_ at 3 and 7 frames produced, it
// measures once and moves to 7.
bool OrvSimTmd3733::CatchUpLocked(uint64_t now_ns) {
  const uint64_t produced = clock_.Produced(now_ns);
  if (!in_time_ || produced <= measured_) {
    measured_ = std::max(measured_, produced);
    return false;
  }
  measured_ = produced;
  return StepLocked();
}

void OrvSimTmd3733::Raise(bool interrupt) {
  if (interrupt) {
    SetIrq(true);
  }
}

void OrvSimTmd3733::Step() {
  bool interrupt = false;
  {
    OrvLockGuard lock(model_mutex_);
    // Marks the frames due by now as covered, so the next tick does not measure them again.
    measured_ = std::max(measured_, clock_.Produced(OrvGetCurrentTimeNs()));
    interrupt = StepLocked();
  }
  Raise(interrupt);
}

void OrvSimTmd3733::MeasureInTime(bool on) {
  OrvLockGuard lock(model_mutex_);
  in_time_ = on;
  // Frames that passed while in-time measuring was off are skipped, not made up for.
  measured_ = clock_.Produced(OrvGetCurrentTimeNs());
}

void OrvSimTmd3733::Tick() {
  bool interrupt = false;
  {
    OrvLockGuard lock(model_mutex_);
    interrupt = CatchUpLocked(OrvGetCurrentTimeNs());
  }
  Raise(interrupt);
}

// Does not catch up first, so a frame already due but not yet measured sees the new light.
void OrvSimTmd3733::SetLight(const Light& light) {
  OrvLockGuard lock(model_mutex_);
  light_ = light;
}

// Given counts bypass gain, integration time and full scale; the data registers still cap them at
// 24 bits.
void OrvSimTmd3733::SetCounts(std::optional<std::array<uint32_t, 5>> counts) {
  OrvLockGuard lock(model_mutex_);
  counts_ = counts;
}

void OrvSimTmd3733::SetPdata(uint16_t pdata) {
  OrvLockGuard lock(model_mutex_);
  pdata_ = pdata;
}

// Goes straight to the answer registers, so it is readable without a step, unlike PDATA.
void OrvSimTmd3733::SetVamb(uint16_t vamb) {
  OrvLockGuard lock(model_mutex_);
  out_[kRegVamb] = static_cast<uint8_t>(vamb);
  out_[kRegVamb + 1] = static_cast<uint8_t>(vamb >> 8);
}

void OrvSimTmd3733::SetTemperature(uint16_t t) {
  OrvLockGuard lock(model_mutex_);
  out_[kRegTemp] = static_cast<uint8_t>(t);
  out_[kRegTemp + 1] = static_cast<uint8_t>(t >> 8);
}

void OrvSimTmd3733::SetVsyncPeriod(uint16_t period) {
  OrvLockGuard lock(model_mutex_);
  out_[kRegVsyncPeriod] = static_cast<uint8_t>(period);
  out_[kRegVsyncPeriod + 1] = static_cast<uint8_t>(period >> 8);
}

// Read when a step ends the calibration, so it also applies to one already running.
void OrvSimTmd3733::SetCalibrationOutcome(uint8_t calibstat, int16_t axtalk) {
  OrvLockGuard lock(model_mutex_);
  calib_outcome_ = calibstat;
  calib_axtalk_ = axtalk;
}

std::vector<uint8_t> OrvSimTmd3733::EnableWrites() {
  OrvLockGuard lock(model_mutex_);
  return std::vector<uint8_t>(enable_writes_.begin(), enable_writes_.end());
}

uint32_t OrvSimTmd3733::CalibrationsStarted() {
  OrvLockGuard lock(model_mutex_);
  return calibrations_;
}

// Unlike a STATUS read over the bus, this makes no due step.
uint8_t OrvSimTmd3733::Status() {
  OrvLockGuard lock(model_mutex_);
  return out_[kRegStatus];
}

uint64_t OrvSimTmd3733::Steps() {
  OrvLockGuard lock(model_mutex_);
  return steps_;
}

uint8_t OrvSimTmd3733::GainCode(size_t channel) {
  OrvLockGuard lock(model_mutex_);
  return GainCodeLocked(channel);
}

}  // namespace orv
