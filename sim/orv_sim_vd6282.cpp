/*
 * Models the chip as hooks on the register store of the base class, plus state of its own under
 * model_mutex_. Bus writes start the engine, request the OTP data or reset the chip, and reads
 * compute status, counts and flicker saturation from the stored registers, the clock and the scene
 * set by the test. Reading the first data register is the pivot: it latches all channels, restarts
 * the exposure and ends a broken handshake. The setters change only model state, so their effect
 * shows at a later bus access.
 */
#include "sim/orv_sim_vd6282.h"

#include <algorithm>
#include <cmath>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr double kBoostGains[4] = {500, 250, 166, 125};
constexpr double kNormalGains[16] = {100, 66.67, 50, 33, 25, 16, 10, 7.1, 5, 3.33, 2.5, 1.67, 1.25, 1.0, 0.83, 0.71};
constexpr uint8_t kEngineOn = 7;
constexpr uint8_t kStatusNoData = 0x02;
constexpr uint8_t kStatusFault = 0x01;
constexpr uint8_t kOtpReady = 0x02;
constexpr uint16_t kSaturationStep = 100;
constexpr uint64_t kExposureStepNs = 1'600'000;
// 80 ms.
constexpr uint8_t kResetExposure = 50;

// The channel a flicker enable value selects, or -1.
int FlickerChannelOf(uint8_t enable) {
  // Channel 5 needs its own test because the formula below would give 0x2F for n = 5. For n = 2 it
  // gives (8 & 14) | 0x21 = 0x29.
  if (enable == 0x23) {
    return 5;
  }
  for (int n = 0; n < 5; n++) {
    if (enable == (((2 * n + 4) & 14) | 0x21)) {
      return n;
    }
  }
  return -1;
}

}  // namespace

double OrvSimVd6282::GainOf(const Regs& regs, size_t channel) {
  const uint8_t code = regs[kRegGain + channel];
  // The masks keep the code inside its table. With code 1 on channel 2, a boost register of 0x04
  // gives 250, and one of 0x00 gives 66.67.
  return (regs[kRegBoost] >> channel & 1) != 0 ? kBoostGains[code & 3] : kNormalGains[code & 15];
}

uint64_t OrvSimVd6282::ExposureNsOf(const Regs& regs) {
  // Big-endian, of which the low 10 bits count: 0x0032 is 50 steps, or 80 ms.
  const uint32_t reg = static_cast<uint32_t>(regs[kRegExposure]) << 8 | regs[kRegExposure + 1];
  return (reg & 0x3FF) * kExposureStepNs;
}

bool OrvSimVd6282::EngineOnLocked(const Regs& regs) const { return regs[kRegAlsCtrl] == kEngineOn && !engine_stopped_; }

bool OrvSimVd6282::ReadyLocked(const Regs& regs, uint64_t now_ns) const {
  return EngineOnLocked(regs) && !stalled_ && now_ns >= measure_start_ns_ + ExposureNsOf(regs);
}

OrvSimVd6282::OrvSimVd6282(uint8_t id) {
  SetResetValue(kRegId, id);
  SetResetValue(kRegExposure + 1, kResetExposure);
  SetReadOnlyMask(kRegId, 0xFF);
  SetWriteHook(kRegReset, [this, id](Regs& regs, uint8_t, uint8_t value) {
    if (value != 1) {
      return;
    }
    OrvLockGuard lock(model_mutex_);
    // Repeats the reset values set at the top of the constructor, so a change there belongs here
    // too. The scene, the OTP bytes, the fault switches and the data read count survive a reset.
    regs.fill(0);
    regs[kRegId] = id;
    regs[kRegExposure + 1] = kResetExposure;
    regs[kRegReset] = value;
    engine_stopped_ = false;
    otp_requested_ = false;
    otp_reads_ = 0;
    handshake_started_ = false;
    handshake_broken_ = false;
    flicker_saturation_ = 0;
  });
  SetWriteHook(kRegOtpRequest, [this](Regs&, uint8_t, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    otp_requested_ = true;
    otp_reads_ = 0;
  });
  SetReadHook(kRegOtpStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    if (!otp_requested_) {
      return uint8_t{0};
    }
    // Compared before the read is counted: with otp_ready_after_ at 2, two reads answer 0 and the
    // third answers ready. A negative setting never becomes ready.
    const bool ready = otp_ready_after_ >= 0 && otp_reads_ >= otp_ready_after_;
    otp_reads_++;
    return ready ? kOtpReady : uint8_t{0};
  });
  for (uint8_t i = 0; i < 16; i++) {
    SetReadHook(static_cast<uint8_t>(kRegOtp + i), [this, i](Regs&, uint8_t) {
      OrvLockGuard lock(model_mutex_);
      return otp_[i];
    });
  }
  SetWriteHook(kRegAlsCtrl, [this](Regs& regs, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    // Writing 7 to a running engine restarts the exposure too. Other values leave the model alone,
    // as the stored register already tells that the engine is off.
    if (value == kEngineOn) {
      engine_stopped_ = false;
      measure_start_ns_ = OrvGetCurrentTimeNs();
    }
    (void)regs;
  });
  SetReadHook(kRegAlsCtrl, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    return engine_stopped_ ? uint8_t{0} : regs[reg];
  });
  SetWriteHook(kRegStatus, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    if ((value & 1) != 0) {
      handshake_started_ = true;
    } else if (handshake_started_) {
      handshake_started_ = false;
      // The fault is sampled when the handshake completes, so switching it later changes nothing
      // until the next handshake. A clear without a set before it is ignored.
      handshake_broken_ = handshake_fault_;
    }
  });
  SetReadHook(kRegStatus, [this](Regs& regs, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    // A broken handshake hides both the no-data bit and the status fault.
    if (handshake_broken_) {
      return uint8_t{0};
    }
    uint8_t status = ReadyLocked(regs, OrvGetCurrentTimeNs()) ? 0 : kStatusNoData;
    return static_cast<uint8_t>(status | (status_fault_ ? kStatusFault : 0));
  });
  for (uint8_t i = 0; i < latch_.size(); i++) {
    const uint8_t reg = static_cast<uint8_t>(kRegData + i);
    SetReadOnlyMask(reg, 0xFF);
    SetReadHook(reg, [this, i](Regs& regs, uint8_t) {
      OrvLockGuard lock(model_mutex_);
      // Only the first byte takes a snapshot; the others return the latch, so a reader must begin
      // at kRegData to get fresh counts that belong together.
      if (i == 0) {
        const double exposure_ms = static_cast<double>(ExposureNsOf(regs)) / 1e6;
        latch_.fill(0);
        for (size_t n = 0; n < kChannels; n++) {
          const double count = std::round(irradiance_[n] * GainOf(regs, n) * exposure_ms);
          // Clamped before the cast, since converting a double outside the range of uint32_t is
          // undefined. Irradiance 10 at gain 2.5 over 80 ms gives 2000, latched as 00 07 D0.
          const uint32_t c = static_cast<uint32_t>(std::clamp(count, 0.0, static_cast<double>(kFullScale)));
          latch_[4 * n] = static_cast<uint8_t>(c >> 16);
          latch_[4 * n + 1] = static_cast<uint8_t>(c >> 8);
          latch_[4 * n + 2] = static_cast<uint8_t>(c);
        }
        measure_start_ns_ = OrvGetCurrentTimeNs();
        handshake_broken_ = false;
        data_reads_++;
      }
      return latch_[i];
    });
  }
  SetWriteHook(kRegFlickerEnable, [this](Regs&, uint8_t, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    flicker_saturation_ = 0;
  });
  SetReadHook(kRegFlicker, [this](Regs& regs, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    const int ch = FlickerChannelOf(regs[kRegFlickerEnable]);
    if (ch >= 0 && irradiance_[static_cast<size_t>(ch)] * GainOf(regs, static_cast<size_t>(ch)) >= kFlickerFullScale) {
      // Only this high-byte read advances the count, and the low-byte hook returns the rest of the
      // same value, so the high byte must be read first. The third saturated read makes 300: 0x01
      // here, then 0x2C. The count stops at 0xFFFF instead of wrapping.
      flicker_saturation_ = static_cast<uint16_t>(std::min<uint32_t>(0xFFFF, flicker_saturation_ + kSaturationStep));
    }
    return static_cast<uint8_t>(flicker_saturation_ >> 8);
  });
  SetReadHook(kRegFlicker + 1, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    return static_cast<uint8_t>(flicker_saturation_);
  });
}

void OrvSimVd6282::SetIrradiance(size_t channel, double counts_per_ms) {
  OrvLockGuard lock(model_mutex_);
  // at() throws std::out_of_range for a channel of 6 or more.
  irradiance_.at(channel) = counts_per_ms;
}

void OrvSimVd6282::SetIrradiance(const std::array<double, kChannels>& counts_per_ms) {
  OrvLockGuard lock(model_mutex_);
  irradiance_ = counts_per_ms;
}

void OrvSimVd6282::SetOtp(const std::array<uint8_t, 16>& bytes) {
  OrvLockGuard lock(model_mutex_);
  otp_ = bytes;
}

void OrvSimVd6282::SetOtpReadyAfter(int reads) {
  OrvLockGuard lock(model_mutex_);
  otp_ready_after_ = reads;
}

void OrvSimVd6282::StopEngine() {
  OrvLockGuard lock(model_mutex_);
  // The control register keeps its 7; this flag overrides it until 7 is written again or the chip
  // is reset.
  engine_stopped_ = true;
}

void OrvSimVd6282::SetStalled(bool stalled) {
  OrvLockGuard lock(model_mutex_);
  // The start time is not moved, so once the stall ends a measurement whose exposure has passed is
  // ready at once.
  stalled_ = stalled;
}

void OrvSimVd6282::SetStatusFault(bool fault) {
  OrvLockGuard lock(model_mutex_);
  status_fault_ = fault;
}

void OrvSimVd6282::SetHandshakeFault(bool fault) {
  OrvLockGuard lock(model_mutex_);
  handshake_fault_ = fault;
}

double OrvSimVd6282::Gain(size_t channel) {
  // A scratch register set holding just the values GainOf reads, so the hooks and the inspection
  // share one formula.
  Regs regs{};
  regs[kRegGain + channel] = Peek(static_cast<uint8_t>(kRegGain + channel));
  regs[kRegBoost] = Peek(kRegBoost);
  return GainOf(regs, channel);
}

uint32_t OrvSimVd6282::ExposureUs() {
  Regs regs{};
  regs[kRegExposure] = Peek(kRegExposure);
  regs[kRegExposure + 1] = Peek(kRegExposure + 1);
  return static_cast<uint32_t>(ExposureNsOf(regs) / 1000);
}

bool OrvSimVd6282::EngineRunning() {
  // Peeked before locking: the hooks take model_mutex_ inside the base's register lock, and the
  // opposite order here could deadlock.
  const uint8_t ctrl = Peek(kRegAlsCtrl);
  OrvLockGuard lock(model_mutex_);
  return ctrl == kEngineOn && !engine_stopped_;
}

int OrvSimVd6282::FlickerChannel() { return FlickerChannelOf(Peek(kRegFlickerEnable)); }

uint64_t OrvSimVd6282::DataReads() {
  OrvLockGuard lock(model_mutex_);
  return data_reads_;
}

}  // namespace orv
