/*
 * Models a magnetometer whose samples are counted by a clock and given values only when they are
 * read. The register hooks work out the new-data flag and the data on access, while a pacer thread
 * watches the same clock and pulses the interrupt for new samples. Both sides share their state
 * under model_mutex_, and changed_ wakes the pacer when the configuration changes or the object is
 * destroyed.
 */
#include "sim/orv_sim_lis2mdl.h"

#include <algorithm>
#include <cmath>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint8_t kModeMask = 0x03;
constexpr uint8_t kOdrShift = 2;
constexpr uint8_t kSelfTestBit = 0x02;
constexpr uint8_t kNewData = 0x08;
constexpr uint64_t kOdrPeriodNs[] = {100'000'000, 50'000'000, 20'000'000, 10'000'000};

void PutWord(OrvSimRegChip::Regs& regs, uint8_t reg, int16_t word) {
  regs[reg] = static_cast<uint8_t>(static_cast<uint16_t>(word) & 0xFF);
  regs[reg + 1] = static_cast<uint8_t>(static_cast<uint16_t>(word) >> 8);
}

}  // namespace

OrvSimLis2mdl::OrvSimLis2mdl(uint8_t id) {
  SetResetValue(kRegWhoAmI, id);
  SetResetValue(kRegCfgA, kResetCfgA);
  SetReadOnlyMask(kRegWhoAmI, 0xFF);
  SetReadOnlyMask(kRegStatus, 0xFF);
  for (uint8_t reg = kRegData; reg < kRegTemp + 2; reg++) {
    SetReadOnlyMask(reg, 0xFF);
  }
  SetReadHook(kRegStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    return samples_.Produced(OrvGetCurrentTimeNs()) > read_ ? kNewData : uint8_t{0};
  });
  // A read from the first data byte latches the newest reading into the data and temperature
  // registers, and takes the new-data flag.
  SetReadHook(kRegData, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    const uint64_t produced = samples_.Produced(OrvGetCurrentTimeNs());
    if (produced > read_) {
      // Jumps over missed samples: with 5 produced and 2 read, one read takes the newest and
      // clears the flag for all three.
      read_ = produced;
      for (uint8_t axis = 0; axis < 3; axis++) {
        // Field and self-test offset are applied here, so a change shows from the next unread
        // sample on.
        PutWord(regs, static_cast<uint8_t>(kRegData + 2 * axis),
                FieldWord(field_[axis] + (self_test_ ? offset_[axis] : 0.0f)));
      }
      PutWord(regs, kRegTemp, TempWord(temperature_));
    }
    return regs[reg];
  });
  SetWriteHook(kRegCfgA, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    ConfigureLocked(value, OrvGetCurrentTimeNs());
  });
  SetWriteHook(kRegCfgC, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    self_test_ = (value & kSelfTestBit) != 0;
  });
  // Started last, when the hooks and reset values are in place.
  pacer_ = std::thread([this] { Pace(); });
}

OrvSimLis2mdl::~OrvSimLis2mdl() {
  {
    OrvLockGuard lock(model_mutex_);
    // Set under the lock, so the pacer cannot miss it between its test of stop_ and its wait; the
    // join must follow the wake-up.
    stop_ = true;
  }
  changed_.NotifyAll();
  pacer_.join();
}

void OrvSimLis2mdl::ConfigureLocked(uint8_t cfg_a, uint64_t now_ns) {
  const bool continuous = (cfg_a & kModeMask) == 0;
  // Mode bits other than 00 pass period 0. 0x0C selects the last entry, 10 ms; 0x0F has the same
  // rate bits but passes 0.
  samples_.Run(now_ns, continuous ? kOdrPeriodNs[(cfg_a >> kOdrShift) & 0x03] : 0);
  changed_.NotifyAll();
}

void OrvSimLis2mdl::Pace() {
  for (;;) {
    bool assert_irq = false;
    {
      OrvLockGuard lock(model_mutex_);
      if (stop_) {
        return;
      }
      const uint64_t period = samples_.period_ns();
      if (period == 0) {
        changed_.Wait(model_mutex_);
      } else {
        // The clock may be a test's, stopped and moved: look again once a period.
        (void)changed_.WaitFor(model_mutex_, period);
      }
      const uint64_t produced = samples_.Produced(OrvGetCurrentTimeNs());
      // Several samples since the last look give a single pulse.
      assert_irq = produced > signalled_;
      signalled_ = std::max(signalled_, produced);
    }
    if (assert_irq) {
      SetIrq(true);
      SetIrq(false);
    }
  }
}

int16_t OrvSimLis2mdl::FieldWord(float ut) {
  return static_cast<int16_t>(std::clamp(std::lround(ut / kUtPerCount), -32768L, 32767L));
}

int16_t OrvSimLis2mdl::TempWord(float celsius) {
  // Eight counts per degree around 25: 26.5 degrees gives 12 and 0 degrees gives -200.
  return static_cast<int16_t>(std::clamp(std::lround((celsius - 25.0f) * 8.0f), -32768L, 32767L));
}

void OrvSimLis2mdl::SetField(Vec ut) {
  OrvLockGuard lock(model_mutex_);
  field_ = ut;
}

void OrvSimLis2mdl::SetTemperature(float celsius) {
  OrvLockGuard lock(model_mutex_);
  temperature_ = celsius;
}

void OrvSimLis2mdl::SetSelfTestOffset(Vec ut) {
  OrvLockGuard lock(model_mutex_);
  offset_ = ut;
}

uint64_t OrvSimLis2mdl::Produced() {
  OrvLockGuard lock(model_mutex_);
  return samples_.Produced(OrvGetCurrentTimeNs());
}

}  // namespace orv
