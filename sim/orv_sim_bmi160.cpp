/*
 * Models a two-sensor inertial chip behind SPI that advances only when it is looked at: no thread
 * produces samples. SpiTransfer decodes a burst and passes it to the register hooks set in the
 * constructor, or drains the FIFO itself. Before using state that depends on time, the code takes
 * model_mutex_ and calls SettleLocked, which applies due power changes and queues the samples
 * produced by then. Methods ending in Locked expect the caller to hold that mutex.
 */
#include "sim/orv_sim_bmi160.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint8_t kNormal = 1;
// What a read of an empty FIFO answers.
constexpr uint8_t kFifoEmptyByte = 0x80;

}  // namespace

OrvSimBmi160::OrvSimBmi160(uint8_t id) {
  // Time from a power command until the new mode counts. Production starts only then, so a driver
  // that reads earlier finds no new sample.
  power_[kAcc].settle_ns = 3'000'000;
  power_[kGyr].settle_ns = 55'000'000;
  source_[kAcc] = [](uint64_t) { return Vec{}; };
  source_[kGyr] = [](uint64_t) { return Vec{}; };
  // 100 Hz, +-2 g and +-2000 degrees/s until configured.
  conf_ = {kResetConf, kResetConf};
  range_ = {kResetAccRange, kResetGyrRange};

  SetResetValue(kRegChipId, id);
  SetResetValue(kRegAccConf, kResetConf);
  SetResetValue(kRegGyrConf, kResetConf);
  SetResetValue(kRegAccRange, kResetAccRange);
  SetResetValue(kRegGyrRange, kResetGyrRange);
  for (uint8_t reg : {kRegChipId, kRegPmuStatus, kRegStatus, kRegFifoLength, uint8_t{kRegFifoLength + 1}}) {
    SetReadOnlyMask(reg, 0xFF);
  }
  for (uint8_t reg = kRegDataGyr; reg < kRegDataAcc + kWordsSize; reg++) {
    SetReadOnlyMask(reg, 0xFF);
  }
  // Accelerometer mode goes in bits 4 and up, gyroscope mode in bits 2 and up: both normal reads
  // as 0x14.
  SetReadHook(kRegPmuStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    SettleLocked(OrvGetCurrentTimeNs());
    return static_cast<uint8_t>(power_[kAcc].mode << 4 | power_[kGyr].mode << 2);
  });
  SetReadHook(kRegStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    const uint64_t now = OrvGetCurrentTimeNs();
    SettleLocked(now);
    return StatusLocked(now);
  });
  // A read from the first data byte latches the sensor's newest sample.
  for (Sensor s : {kAcc, kGyr}) {
    const uint8_t first = s == kAcc ? kRegDataAcc : kRegDataGyr;
    // The words are copied into the registers from this one on, so the rest of the burst returns
    // the same sample. Samples count from 0, hence produced - 1. Before the first one the
    // registers keep their old contents. Setting read_ ends the data-ready bit in StatusLocked.
    SetReadHook(first, [this, s](Regs& regs, uint8_t reg) {
      OrvLockGuard lock(model_mutex_);
      const uint64_t now = OrvGetCurrentTimeNs();
      SettleLocked(now);
      const uint64_t produced = samples_[s].Produced(now);
      if (produced != 0) {
        WordsLocked(s, produced - 1, &regs[reg]);
        read_[s] = produced;
      }
      return regs[reg];
    });
  }
  SetReadHook(kRegFifoLength, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    SettleLocked(OrvGetCurrentTimeNs());
    return static_cast<uint8_t>(fifo_.size() & 0xFF);
  });
  // Does not settle, unlike the low byte's hook, so both halves describe the same moment when the
  // low byte is read first. Had the count grown from 0xFC to 0x108 in between, the pair would read
  // 0x1FC.
  SetReadHook(kRegFifoLength + 1, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    return static_cast<uint8_t>((fifo_.size() >> 8) & 0x07);
  });
  // What configures production: each write takes effect from its time on.
  const struct {
    uint8_t reg;
    uint8_t* field;
  } kept[] = {
      {kRegAccConf, &conf_[kAcc]},   {kRegGyrConf, &conf_[kGyr]},     {kRegAccRange, &range_[kAcc]},
      {kRegGyrRange, &range_[kGyr]}, {kRegFifoConfig1, &fifo_config1_},
  };
  for (const auto& k : kept) {
    uint8_t* field = k.field;
    // Settling first queues the samples due so far under the old rate, range and FIFO selection;
    // only then may the field change.
    SetWriteHook(k.reg, [this, field](Regs&, uint8_t, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      const uint64_t now = OrvGetCurrentTimeNs();
      SettleLocked(now);
      *field = value;
      RestartLocked(now);
    });
  }
  SetWriteHook(kRegCmd, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    CommandLocked(value, OrvGetCurrentTimeNs());
  });
}

// Applies from the next power command; a change already under way keeps its time. With kNever,
// commands leave the mode as it is.
void OrvSimBmi160::SetSettleNs(Sensor sensor, uint64_t ns) {
  OrvLockGuard lock(model_mutex_);
  power_[sensor].settle_ns = ns;
}

void OrvSimBmi160::SetSource(Sensor sensor, Source source) {
  OrvLockGuard lock(model_mutex_);
  source_[sensor] = std::move(source);
  physical_[sensor].reset();
}

// Overrides the source until SetSource is called again. Words are computed when read or queued, so
// the new value also reaches samples already due but not yet taken.
void OrvSimBmi160::SetPhysical(Sensor sensor, Si value) {
  OrvLockGuard lock(model_mutex_);
  physical_[sensor] = value;
}

// SI units per count. At 2 g that is 2 * 9.80665 / 32768, about 0.0005986 m/s2; each gyroscope
// code halves 2000 degrees/s, down to 125 at code 4. Unlisted codes fall back to 2 g and 2000
// degrees/s.
double OrvSimBmi160::WordValue(Sensor sensor, uint8_t range_code) {
  constexpr double kG = 9.80665;
  constexpr double kPi = 3.14159265358979323846;
  double full_scale = 0;
  if (sensor == kAcc) {
    full_scale = range_code == 5 ? 4 : range_code == 8 ? 8 : range_code == 12 ? 16 : 2;
    full_scale *= kG;
  } else {
    const uint8_t code = range_code <= 4 ? range_code : 0;
    full_scale = (2000 >> code) * kPi / 180.0;
  }
  return full_scale / 32768.0;
}

// A change takes effect at the time it fell due, not at the time of this call: a gyroscope
// commanded at 0 ms and first looked at after 100 ms has been producing since 55 ms.
void OrvSimBmi160::SettleLocked(uint64_t now_ns) {
  for (Power& p : power_) {
    if (p.settle_at_ns != kNever && now_ns >= p.settle_at_ns) {
      // The FIFO takes what came before the mode changed, and production follows it from then on.
      const uint64_t at = p.settle_at_ns;
      FillFifoLocked(at);
      p.mode = p.pending;
      p.settle_at_ns = kNever;
      RestartLocked(at);
    }
  }
  FillFifoLocked(now_ns);
}

// Each rate code halves the period of the one before. An unchanged period is left running, so
// rewriting the same configuration or changing only the range does not shift the sample times.
void OrvSimBmi160::RestartLocked(uint64_t at_ns) {
  for (Sensor s : {kAcc, kGyr}) {
    const uint8_t code = conf_[s] & 0x0F;
    const uint64_t period = power_[s].mode == kNormal && code >= 1 && code <= 13 ? kOdrBaseNs >> (code - 1) : 0;
    if (period != samples_[s].period_ns()) {
      samples_[s].Run(at_ns, period);
    }
  }
}

bool OrvSimBmi160::FeedsFifoLocked(Sensor sensor) const {
  const uint8_t bit = sensor == kAcc ? kFifoAcc : kFifoGyr;
  return (fifo_config1_ & bit) != 0 && power_[sensor].mode == kNormal;
}

void OrvSimBmi160::FillFifoLocked(uint64_t now_ns) {
  // A sensor that does not feed the FIFO now starts with its next sample once it does.
  for (Sensor s : {kAcc, kGyr}) {
    if (!FeedsFifoLocked(s)) {
      fifo_next_[s] = samples_[s].Produced(now_ns);
    }
  }
  const bool gyr = FeedsFifoLocked(kGyr);
  const bool acc = FeedsFifoLocked(kAcc);
  const size_t frame = (gyr ? kWordsSize : 0) + (acc ? kWordsSize : 0);
  if (frame == 0) {
    return;
  }
  // A frame carries one sample of each sensor that feeds the FIFO.
  uint64_t frames = UINT64_MAX;
  for (Sensor s : {kGyr, kAcc}) {
    if (FeedsFifoLocked(s)) {
      const uint64_t produced = samples_[s].Produced(now_ns);
      // The sensor with fewest new samples sets the count: 8 new from one and 4 from the other
      // make 4 frames, and the surplus waits. The comparison keeps the unsigned difference from
      // wrapping.
      frames = std::min(frames, produced > fifo_next_[s] ? produced - fifo_next_[s] : 0);
    }
  }
  for (uint64_t i = 0; i < frames; i++) {
    // The oldest data gives way to the newest, and each frame dropped is counted.
    while (fifo_.size() + frame > kFifoSize) {
      fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<long>(frame));
      overflow_frames_++;
    }
    uint8_t bytes[2 * kWordsSize];
    size_t n = 0;
    // Gyroscope words come before accelerometer words in a frame.
    for (Sensor s : {kGyr, kAcc}) {
      if (FeedsFifoLocked(s)) {
        WordsLocked(s, fifo_next_[s]++, bytes + n);
        n += kWordsSize;
      }
    }
    fifo_.insert(fifo_.end(), bytes, bytes + n);
  }
}

// The low two bits of a power command are the mode, so 0x11 and 0x15 both mean normal. A later
// command for the same sensor replaces a pending one and restarts its wait.
void OrvSimBmi160::CommandLocked(uint8_t cmd, uint64_t now_ns) {
  SettleLocked(now_ns);
  Power* p = nullptr;
  uint8_t mode = 0;
  if (cmd >= 0x10 && cmd <= 0x12) {
    p = &power_[kAcc];
    mode = static_cast<uint8_t>(cmd - 0x10);
  } else if (cmd == 0x14 || cmd == 0x15 || cmd == 0x17) {
    p = &power_[kGyr];
    mode = static_cast<uint8_t>(cmd - 0x14);
  } else if (cmd == kCmdFifoFlush) {
    fifo_.clear();
    return;
  } else {
    return;  // a command the model does not know changes nothing
  }
  p->pending = mode;
  // The second test catches a sum that would overflow; either way the change never falls due.
  p->settle_at_ns = p->settle_ns == kNever || now_ns > kNever - p->settle_ns ? kNever : now_ns + p->settle_ns;
  if (p->settle_at_ns == kNever) {
    p->pending = p->mode;
  }
}

uint64_t OrvSimBmi160::SpacingLocked() const {
  return power_[kAcc].mode == kNormal || power_[kGyr].mode == kNormal ? kFastSpacingNs : kSlowSpacingNs;
}

void OrvSimBmi160::WordsLocked(Sensor sensor, uint64_t n, uint8_t* out) {
  Vec v = source_[sensor](n);
  if (physical_[sensor]) {
    const double word = WordValue(sensor, range_[sensor]);
    for (size_t i = 0; i < 3; i++) {
      // 1 g at the 2 g range gives 16384, sent as 0x00, 0x40. 2 g would give 32768 and is clamped
      // to 32767.
      const double raw = std::round((*physical_[sensor])[i] / word);
      v[i] = static_cast<int16_t>(std::clamp(raw, -32768.0, 32767.0));
    }
  }
  for (size_t i = 0; i < 3; i++) {
    const uint16_t w = static_cast<uint16_t>(v[i]);
    out[2 * i] = static_cast<uint8_t>(w & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(w >> 8);
  }
}

uint8_t OrvSimBmi160::StatusLocked(uint64_t now_ns) const {
  uint8_t status = 0;
  if (power_[kAcc].mode == kNormal && samples_[kAcc].Produced(now_ns) > read_[kAcc]) {
    status |= 0x80;
  }
  if (power_[kGyr].mode == kNormal && samples_[kGyr].Produced(now_ns) > read_[kGyr]) {
    status |= 0x40;
  }
  return status;
}

uint8_t OrvSimBmi160::Mode(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  SettleLocked(OrvGetCurrentTimeNs());
  return power_[sensor].mode;
}

uint64_t OrvSimBmi160::Produced(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  const uint64_t now = OrvGetCurrentTimeNs();
  SettleLocked(now);
  return samples_[sensor].Produced(now);
}

size_t OrvSimBmi160::FifoBytes() {
  OrvLockGuard lock(model_mutex_);
  SettleLocked(OrvGetCurrentTimeNs());
  return fifo_.size();
}

// Does not settle, so it counts losses only up to the last access that did.
uint64_t OrvSimBmi160::OverflowFrames() {
  OrvLockGuard lock(model_mutex_);
  return overflow_frames_;
}

size_t OrvSimBmi160::TooSoonWrites() {
  std::vector<LogEntry> log = Log();
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const LogEntry& e) { return e.too_soon; }));
}

// The first byte holds the read flag in bit 7 and the register below it; answers start at the
// second byte. `rx` may be null.
OrvErr OrvSimBmi160::SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) {
  if (tx == nullptr || len == 0) {
    return kOrvErrInvalidArg;
  }
  std::vector<uint8_t> answer(len, 0);
  bool too_soon = false;
  const bool read = (tx[0] & 0x80) != 0;
  const uint8_t reg = tx[0] & 0x7F;
  // A burst from FIFO_DATA stays on that port; any other access runs on from its register.
  OrvErr err = BeginTransaction(reg, read && reg == kRegFifoData ? 1 : len - 1);
  if (err == kOrvErrNone && read && reg == kRegFifoData) {
    OrvLockGuard lock(model_mutex_);
    SettleLocked(OrvGetCurrentTimeNs());
    // Bytes leave one by one, so a burst may end inside a frame and the next one resumes there.
    for (size_t i = 1; i < len; i++) {
      if (fifo_.empty()) {
        answer[i] = kFifoEmptyByte;
      } else {
        answer[i] = fifo_.front();
        fifo_.pop_front();
      }
    }
  } else if (err == kOrvErrNone && read) {
    ReadRegs(reg, answer.data() + 1, len - 1);
  } else if (err == kOrvErrNone && len > 1) {
    {
      OrvLockGuard lock(model_mutex_);
      const uint64_t now = OrvGetCurrentTimeNs();
      SettleLocked(now);
      // Judged by the power modes before this write takes effect. A write that comes too soon is
      // only flagged in the log, and still carried out.
      too_soon = wrote_ && now - last_write_ns_ < SpacingLocked();
      wrote_ = true;
      last_write_ns_ = now;
    }
    // Called after the lock is released, because the write hooks take model_mutex_ themselves.
    WriteRegs(reg, tx + 1, len - 1);
  }
  if (rx != nullptr) {
    // Must precede the move of `answer` into the log entry below.
    std::memcpy(rx, answer.data(), len);
  }
  LogEntry entry{false, 0, !read, std::vector<uint8_t>(tx, tx + len), {}, err, too_soon};
  if (err == kOrvErrNone) {
    entry.rx = std::move(answer);
  }
  AppendLog(std::move(entry));
  return err;
}

}  // namespace orv
