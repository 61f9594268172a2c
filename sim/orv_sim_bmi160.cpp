#include "sim/orv_sim_bmi160.h"

#include <algorithm>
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
  power_[kAcc].settle_ns = 3'000'000;
  power_[kGyr].settle_ns = 55'000'000;
  source_[kAcc] = [](uint64_t) { return Vec{}; };
  source_[kGyr] = [](uint64_t) { return Vec{}; };

  SetResetValue(kRegChipId, id);
  for (uint8_t reg : {kRegChipId, kRegPmuStatus, kRegStatus, kRegFifoLength, uint8_t{kRegFifoLength + 1}}) {
    SetReadOnlyMask(reg, 0xFF);
  }
  for (uint8_t reg = kRegDataGyr; reg < kRegDataAcc + kWordsSize; reg++) {
    SetReadOnlyMask(reg, 0xFF);
  }
  SetReadHook(kRegPmuStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    SettleLocked(OrvGetCurrentTimeNs());
    return static_cast<uint8_t>(power_[kAcc].mode << 4 | power_[kGyr].mode << 2);
  });
  SetReadHook(kRegStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    SettleLocked(OrvGetCurrentTimeNs());
    return StatusLocked();
  });
  // A read from the first data byte latches the sensor's next sample while it runs.
  for (Sensor s : {kAcc, kGyr}) {
    const uint8_t first = s == kAcc ? kRegDataAcc : kRegDataGyr;
    SetReadHook(first, [this, s](Regs& regs, uint8_t reg) {
      OrvLockGuard lock(model_mutex_);
      SettleLocked(OrvGetCurrentTimeNs());
      if (power_[s].mode == kNormal) {
        WordsLocked(s, &regs[reg]);
      }
      return regs[reg];
    });
  }
  SetReadHook(kRegFifoLength, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    return static_cast<uint8_t>(fifo_.size() & 0xFF);
  });
  SetReadHook(kRegFifoLength + 1, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    return static_cast<uint8_t>((fifo_.size() >> 8) & 0x07);
  });
  SetWriteHook(kRegFifoConfig1, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    fifo_config1_ = value;
  });
  SetWriteHook(kRegCmd, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    CommandLocked(value, OrvGetCurrentTimeNs());
  });
}

void OrvSimBmi160::SetSettleNs(Sensor sensor, uint64_t ns) {
  OrvLockGuard lock(model_mutex_);
  power_[sensor].settle_ns = ns;
}

void OrvSimBmi160::SetSource(Sensor sensor, Source source) {
  OrvLockGuard lock(model_mutex_);
  source_[sensor] = std::move(source);
}

void OrvSimBmi160::SettleLocked(uint64_t now_ns) {
  for (Power& p : power_) {
    if (p.settle_at_ns != kNever && now_ns >= p.settle_at_ns) {
      p.mode = p.pending;
      p.settle_at_ns = kNever;
    }
  }
}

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
  p->settle_at_ns = p->settle_ns == kNever || now_ns > kNever - p->settle_ns ? kNever : now_ns + p->settle_ns;
  if (p->settle_at_ns == kNever) {
    p->pending = p->mode;
  }
}

uint64_t OrvSimBmi160::SpacingLocked() const {
  return power_[kAcc].mode == kNormal || power_[kGyr].mode == kNormal ? kFastSpacingNs : kSlowSpacingNs;
}

void OrvSimBmi160::WordsLocked(Sensor sensor, uint8_t* out) {
  Vec v = source_[sensor](next_sample_[sensor]++);
  for (size_t i = 0; i < 3; i++) {
    const uint16_t word = static_cast<uint16_t>(v[i]);
    out[2 * i] = static_cast<uint8_t>(word & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(word >> 8);
  }
}

uint8_t OrvSimBmi160::StatusLocked() const {
  uint8_t status = 0;
  if (power_[kAcc].mode == kNormal) {
    status |= 0x80;
  }
  if (power_[kGyr].mode == kNormal) {
    status |= 0x40;
  }
  return status;
}

size_t OrvSimBmi160::PushFrames(size_t count) {
  OrvLockGuard lock(model_mutex_);
  SettleLocked(OrvGetCurrentTimeNs());
  const bool gyr = (fifo_config1_ & kFifoGyr) != 0 && power_[kGyr].mode == kNormal;
  const bool acc = (fifo_config1_ & kFifoAcc) != 0 && power_[kAcc].mode == kNormal;
  const size_t frame = (gyr ? kWordsSize : 0) + (acc ? kWordsSize : 0);
  if (frame == 0) {
    return 0;
  }
  for (size_t i = 0; i < count; i++) {
    while (fifo_.size() + frame > kFifoSize) {
      fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<long>(frame));
      overflow_frames_++;
    }
    uint8_t bytes[2 * kWordsSize];
    size_t n = 0;
    if (gyr) {
      WordsLocked(kGyr, bytes);
      n += kWordsSize;
    }
    if (acc) {
      WordsLocked(kAcc, bytes + n);
      n += kWordsSize;
    }
    fifo_.insert(fifo_.end(), bytes, bytes + n);
  }
  return count;
}

uint8_t OrvSimBmi160::Mode(Sensor sensor) {
  OrvLockGuard lock(model_mutex_);
  SettleLocked(OrvGetCurrentTimeNs());
  return power_[sensor].mode;
}

size_t OrvSimBmi160::FifoBytes() {
  OrvLockGuard lock(model_mutex_);
  return fifo_.size();
}

uint64_t OrvSimBmi160::OverflowFrames() {
  OrvLockGuard lock(model_mutex_);
  return overflow_frames_;
}

size_t OrvSimBmi160::TooSoonWrites() {
  std::vector<LogEntry> log = Log();
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const LogEntry& e) { return e.too_soon; }));
}

OrvErr OrvSimBmi160::SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) {
  if (tx == nullptr || len == 0) {
    return kOrvErrInvalidArg;
  }
  std::vector<uint8_t> answer(len, 0);
  bool too_soon = false;
  const bool read = (tx[0] & 0x80) != 0;
  const uint8_t reg = tx[0] & 0x7F;
  OrvErr err = BeginTransaction();
  if (err == kOrvErrNone && read && reg == kRegFifoData) {
    OrvLockGuard lock(model_mutex_);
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
      too_soon = wrote_ && now - last_write_ns_ < SpacingLocked();
      wrote_ = true;
      last_write_ns_ = now;
    }
    WriteRegs(reg, tx + 1, len - 1);
  }
  if (rx != nullptr) {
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
