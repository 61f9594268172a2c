/*
 * Measuring happens lazily: no thread makes entries, but register reads, setting writes and the
 * test's calls first ask the sample clock how many windows have ended and queue that many entries.
 * This catching up must come before a change of light or settings, because entries are computed
 * from whatever is stored at that moment. Timed and pushed entries share one path, which fills the
 * FIFO, counts losses and decides on the data flag and the interrupt. The bus then takes the
 * entries out one at a time, oldest first.
 */
#include "sim/orv_sim_tcs3720.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint8_t kEnableRunning = 0x03;  // power and ALS engine
constexpr uint8_t kIntEnableAls = 0x10;
constexpr uint8_t kFifoClear = 0x04;
constexpr uint8_t kFifoEmpty = 0x02;
constexpr uint8_t kFifoFull = 0x01;
constexpr size_t kEntryBytes = 8;

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

OrvSimTcs3720::OrvSimTcs3720(std::array<uint8_t, 3> id) {
  for (size_t i = 0; i < id.size(); i++) {
    SetResetValue(static_cast<uint8_t>(kRegId + i), id[i]);
    SetReadOnlyMask(static_cast<uint8_t>(kRegId + i), 0xFF);
  }
  SetReadOnlyMask(kRegFifoStatus1, 0xFF);
  // What configures measuring: each write takes effect from its time on.
  struct Kept {
    uint8_t reg;
    uint8_t* (*field)(Config&);
  };
  // Each register is paired with the Config byte that mirrors it. The lambdas capture nothing,
  // which lets them convert to plain function pointers.
  const Kept kept[] = {
      {kRegEnable, [](Config& c) { return &c.enable; }},
      {kRegThresholds, [](Config& c) { return &c.thresholds[0]; }},
      {kRegThresholds + 1, [](Config& c) { return &c.thresholds[1]; }},
      {kRegThresholds + 2, [](Config& c) { return &c.thresholds[2]; }},
      {kRegThresholds + 3, [](Config& c) { return &c.thresholds[3]; }},
      {kRegPers, [](Config& c) { return &c.pers; }},
      {kRegGains, [](Config& c) { return &c.gains[0]; }},
      {kRegGains + 1, [](Config& c) { return &c.gains[1]; }},
      {kRegIntEnable, [](Config& c) { return &c.int_enable; }},
      {kRegAsp1, [](Config& c) { return &c.asp1[0]; }},
      {kRegAsp1 + 1, [](Config& c) { return &c.asp1[1]; }},
      {kRegAtime, [](Config& c) { return &c.atime; }},
  };
  for (const Kept& k : kept) {
    // Copied out because the hooks outlive this constructor, while the table does not.
    const uint8_t reg = k.reg;
    auto field = k.field;
    SetWriteHook(reg, [this, reg, field](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      // One reading of the time serves both steps, so no window can end unnoticed between
      // measuring and restarting the clock.
      const uint64_t now = OrvGetCurrentTimeNs();
      // What was measured before the change counts with the old settings.
      const bool interrupt = MeasureLocked(now);
      *field(config_) = value;
      if (reg == kRegEnable) {
        enable_writes_.push_back(value);
        if (enable_writes_.size() > kMaxLog) {
          enable_writes_.pop_front();
        }
      }
      // Only these two registers determine the clock's period; gains, thresholds and ASP1 leave
      // its rhythm alone.
      if (reg == kRegEnable || reg == kRegAtime) {
        RestartLocked(now);
      }
      if (interrupt) {
        SetIrq(true);
      }
    });
  }
  // STATUS_3 is the model's: bit 0 while data came since the last clear.
  SetReadHook(kRegStatus3, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    if (MeasureLocked(OrvGetCurrentTimeNs())) {
      SetIrq(true);
    }
    // The answer comes from data_ and not from the stored register, and reading it does not clear
    // it.
    return static_cast<uint8_t>(data_ ? 1 : 0);
  });
  SetWriteHook(kRegStatus3, [this](Regs& regs, uint8_t reg, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    if ((value & 1) != 0) {
      data_ = false;
    }
    regs[reg] = 0;
  });
  SetReadHook(kRegFifoStatus1, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    if (MeasureLocked(OrvGetCurrentTimeNs())) {
      SetIrq(true);
    }
    return static_cast<uint8_t>(std::min<size_t>(fifo_.size(), 0xFF));
  });
  SetReadHook(kRegFifoControl, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    // The two flag bits are worked out from the queue at each read, so whatever was written to
    // them is masked off first.
    return static_cast<uint8_t>((regs[reg] & ~(kFifoEmpty | kFifoFull)) | (fifo_.empty() ? kFifoEmpty : 0) |
                                (fifo_.size() >= kFifoEntries ? kFifoFull : 0));
  });
  SetWriteHook(kRegFifoControl, [this](Regs& regs, uint8_t reg, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    if ((value & kFifoClear) != 0) {
      fifo_.clear();
    }
    // The clear bit acts once and is not stored, so it does not read back as set.
    regs[reg] = static_cast<uint8_t>(value & ~kFifoClear);
  });
  // A read from the first data byte takes the oldest entry into the eight data registers.
  SetReadHook(kRegFifoData, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    // Catching up first lets an entry that has just become due be taken by this same read.
    if (MeasureLocked(OrvGetCurrentTimeNs())) {
      SetIrq(true);
    }
    // Stays all zeros when the FIFO is empty, which also overwrites the words of the entry taken
    // before.
    Entry e{};
    if (!fifo_.empty()) {
      e = fifo_.front();
      fifo_.pop_front();
    }
    // Only this first address has a hook, so one block read takes one entry, and its other seven
    // bytes come from what is stored here. The last byte lands at 0xF8 + 7 = 0xFF.
    PutLe16(&regs[reg], e.blue);
    PutLe16(&regs[reg + 2], e.green);
    PutLe16(&regs[reg + 4], e.red);
    PutLe16(&regs[reg + 6], e.clear);
    return regs[reg];
  });
  for (size_t i = 0; i < kEntryBytes; i++) {
    SetReadOnlyMask(static_cast<uint8_t>(kRegFifoData + i), 0xFF);
  }
}

uint16_t OrvSimTcs3720::Word(double per_ms, uint8_t gain, uint64_t integration_ns) {
  // At 100 counts per ms, gain code 10 and 2,778,833 ns this gives 277.88 counts, which the 2
  // fraction bits turn into 1112. The subtraction is done in int, so codes below 10 give negative
  // powers: code 8 yields a quarter, 278.
  const double counts = per_ms * (static_cast<double>(integration_ns) / 1e6) * std::ldexp(1.0, gain - 10);
  return static_cast<uint16_t>(std::clamp(std::round(4.0 * counts), 0.0, 65535.0));
}

void OrvSimTcs3720::Push(const std::vector<Entry>& entries) {
  bool interrupt = false;
  {
    OrvLockGuard lock(model_mutex_);
    interrupt = MeasureLocked(OrvGetCurrentTimeNs());
    // AddLocked stands first so that the short circuit cannot skip it when the timed entries
    // already interrupt.
    interrupt = AddLocked(entries) || interrupt;
  }
  Raise(interrupt);
}

void OrvSimTcs3720::MeasureInTime(bool on) {
  OrvLockGuard lock(model_mutex_);
  in_time_ = on;
  // Taking the clock's present count as the starting point drops windows that ended but were not
  // yet made, so switching on does not deliver a backlog.
  measured_ = clock_.Produced(OrvGetCurrentTimeNs());
}

void OrvSimTcs3720::SetLight(const Light& light) {
  bool interrupt = false;
  {
    OrvLockGuard lock(model_mutex_);
    // Windows that have ended keep the old light; the one still in progress will be computed
    // wholly with the new one.
    interrupt = MeasureLocked(OrvGetCurrentTimeNs());
    light_ = light;
  }
  Raise(interrupt);
}

void OrvSimTcs3720::Tick() {
  bool interrupt = false;
  {
    OrvLockGuard lock(model_mutex_);
    interrupt = MeasureLocked(OrvGetCurrentTimeNs());
  }
  Raise(interrupt);
}

void OrvSimTcs3720::Raise(bool interrupt) {
  if (interrupt) {
    SetIrq(true);
  }
}

std::vector<uint8_t> OrvSimTcs3720::EnableWrites() {
  OrvLockGuard lock(model_mutex_);
  return std::vector<uint8_t>(enable_writes_.begin(), enable_writes_.end());
}

size_t OrvSimTcs3720::FifoCount() {
  OrvLockGuard lock(model_mutex_);
  return fifo_.size();
}

uint64_t OrvSimTcs3720::Overflowed() {
  OrvLockGuard lock(model_mutex_);
  return overflowed_;
}

uint64_t OrvSimTcs3720::Measured() {
  OrvLockGuard lock(model_mutex_);
  return measured_;
}

uint8_t OrvSimTcs3720::GainCode(size_t channel) {
  OrvLockGuard lock(model_mutex_);
  // Each gain byte holds two channels, the even one in the low nibble: channel 3 is the high
  // nibble of the second byte. The channel must be below 4.
  return static_cast<uint8_t>((config_.gains[channel / 2] >> ((channel % 2) * 4)) & 0x0F);
}

bool OrvSimTcs3720::InterruptsLocked(const Entry& e) const {
  // Any nonzero value acts alike: each entry is judged by itself, with no count of consecutive
  // ones. A clear word equal to a threshold is still inside.
  if ((config_.pers & 0x0F) == 0) {
    return true;
  }
  const uint16_t low = static_cast<uint16_t>(config_.thresholds[0] | config_.thresholds[1] << 8);
  const uint16_t high = static_cast<uint16_t>(config_.thresholds[2] | config_.thresholds[3] << 8);
  return e.clear < low || e.clear > high;
}

bool OrvSimTcs3720::AddLocked(const std::vector<Entry>& entries) {
  bool interrupt = false;
  for (const Entry& e : entries) {
    if (fifo_.size() >= kFifoEntries) {
      // A full FIFO keeps its old entries and loses the new one, which is still tested for the
      // interrupt below.
      overflowed_++;
    } else {
      fifo_.push_back(e);
    }
    interrupt = InterruptsLocked(e) || interrupt;
  }
  // The data flag follows the threshold test even while the ALS interrupt is disabled; only the
  // returned value depends on the enable bit.
  data_ = data_ || interrupt;
  return interrupt && (config_.int_enable & kIntEnableAls) != 0;
}

uint64_t OrvSimTcs3720::IntegrationNsLocked() const {
  const uint16_t asp1 = static_cast<uint16_t>(config_.asp1[0] | config_.asp1[1] << 8);
  if (asp1 != 0) {
    // An ASP1 of 1000 gives 1,356,852 ns. It changes the size of the words but not how often
    // entries come, since the period is taken from ATIME alone.
    return static_cast<uint64_t>(asp1 * kUnitNs);
  }
  return (config_.atime + 1ull) * kAtimeStepNs;
}

void OrvSimTcs3720::RestartLocked(uint64_t now_ns) {
  const bool running = (config_.enable & kEnableRunning) == kEnableRunning;
  const uint64_t period = running ? (config_.atime + 1ull) * kAtimeStepNs : 0;
  // Writing the same settings again must not restart the window in progress, so the clock is
  // touched only when the period differs.
  if (period != clock_.period_ns()) {
    clock_.Run(now_ns, period);
  }
}

bool OrvSimTcs3720::MeasureLocked(uint64_t now_ns) {
  const uint64_t produced = clock_.Produced(now_ns);
  if (!in_time_) {
    measured_ = produced;
    return false;
  }
  // Also keeps the unsigned subtraction below from wrapping.
  if (produced <= measured_) {
    return false;
  }
  // A chip left running for long fills its FIFO once; the rest is lost.
  const uint64_t behind = produced - measured_;
  // With 100 windows due and an empty FIFO, 33 entries are made and 67 counted as lost here;
  // AddLocked stores 32 and counts the last, 68 lost in all. The skipped ones would have been
  // identical, so the interrupt decision is the same.
  const uint64_t made = std::min<uint64_t>(behind, kFifoEntries + 1);
  overflowed_ += behind - made;
  measured_ = produced;
  const uint64_t t = IntegrationNsLocked();
  std::vector<Entry> entries;
  for (uint64_t i = 0; i < made; i++) {
    const uint8_t gains[4] = {static_cast<uint8_t>(config_.gains[0] & 0x0F), static_cast<uint8_t>(config_.gains[0] >> 4),
                              static_cast<uint8_t>(config_.gains[1] & 0x0F), static_cast<uint8_t>(config_.gains[1] >> 4)};
    // Gains are stored clear first and entries blue first, hence the falling indices.
    entries.push_back({Word(light_.blue, gains[3], t), Word(light_.green, gains[2], t), Word(light_.red, gains[1], t),
                       Word(light_.clear, gains[0], t)});
  }
  return AddLocked(entries);
}

}  // namespace orv
