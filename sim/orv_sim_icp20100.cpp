/*
 * Models a register-based barometer mostly through hooks that the constructor attaches to the
 * base's register file; they turn register accesses into changes of the state under model_mutex_.
 * The class runs no thread: UpdateLocked catches the FIFO and the status up with the sample clock
 * whenever a bus access, Tick or an inspection asks for it. The FIFO holds sample numbers, which
 * become pressure and temperature when they are read. I2cTransfer updates before and after the
 * access, so an interrupt caused by the access itself goes out at its end.
 */
#include "sim/orv_sim_icp20100.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr int32_t kRawMin = -(1 << 19);
constexpr int32_t kRawMax = (1 << 19) - 1;
constexpr uint8_t kContinuous = 0x08;
constexpr uint8_t kOtpEnable = 0x01;
constexpr uint8_t kStatusFull = 0x01;
constexpr uint8_t kStatusWatermark = 0x04;
// The redundant-read configuration the OTP engine wants, from 0xAD on.
constexpr uint8_t kRedundantRead[6] = {0x10, 0x80, 0x04, 0x04, 0x21, 0x20};
constexpr uint8_t kOtpFirst = 0xF8;
constexpr uint32_t kOtpBusyReads = 2;

// Saturates at the signed 20-bit limits, -524288 and 524287; without that, Put20 would cut off
// high bits and wrap the value.
int32_t Clamped(double raw) {
  return static_cast<int32_t>(std::clamp(std::lround(raw), static_cast<long>(kRawMin), static_cast<long>(kRawMax)));
}

// Low byte first, with the top four bits of the third byte zero, so the reader has to extend the
// sign: -2 goes out as FE FF 0F.
void Put20(uint8_t* out, int32_t raw) {
  const uint32_t v = static_cast<uint32_t>(raw);
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>((v >> 16) & 0x0F);
}

}  // namespace

// 700 hPa is raw 0 and 1013.25 hPa gives 102645.76, rounded to 102646.
int32_t OrvSimIcp20100::RawPressure(double hpa) { return Clamped((hpa - 700.0) * 131072.0 / 400.0); }

int32_t OrvSimIcp20100::RawTemperature(double celsius) { return Clamped((celsius - 25.0) * 262144.0 / 65.0); }

OrvSimIcp20100::OrvSimIcp20100(uint8_t version, uint8_t id) {
  SetResetValue(kRegId, id);
  SetResetValue(kRegVersion, version);
  for (uint8_t reg : {kRegId, kRegVersion, kRegDeviceStatus, kRegOtpData, kRegOtpStatus}) {
    SetReadOnlyMask(reg, 0xFF);
  }
  SetReadHook(kRegDeviceStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    if (sync_delay_ == kNever) {
      return uint8_t{0};
    }
    // With a delay of 2, the reads after a control write answer 0, 0 and then 1.
    if (sync_left_ > 0) {
      sync_left_--;
      return uint8_t{0};
    }
    return uint8_t{1};
  });
  SetWriteHook(kRegMeasCtrl, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    const uint64_t now = OrvGetCurrentTimeNs();
    // Catches up first, so samples already due are counted at the old mode's period before the
    // clock restarts.
    RaiseIfLocked(UpdateLocked(now));
    const bool started = (value & kContinuous) != 0 && (meas_ctrl_ & kContinuous) == 0;
    // 0xE8 covers the mode bits and the continuous bit. Going from 0x28 to 0x2C changes neither,
    // so sampling keeps its phase, but the mode-sync delay below starts again.
    const bool changed = ((value ^ meas_ctrl_) & 0xE8) != 0;
    meas_ctrl_ = value;
    sync_left_ = sync_delay_;
    if (started || changed) {
      RestartLocked(now);
    }
  });
  SetWriteHook(kRegLock, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    unlocked_ = value == 0x1F;
  });
  for (uint8_t reg = kRegTrimOffset; reg <= kRegTrimGain; reg++) {
    SetWriteHook(reg, [this](Regs& regs, uint8_t r, uint8_t value) {
      OrvLockGuard lock(model_mutex_);
      uint8_t& trim = trims_[r - kRegTrimOffset];
      if (unlocked_) {
        trim = value;
      }
      // Puts the kept trim back into the register, so a write while locked reads back as the old
      // value.
      regs[r] = trim;
    });
  }
  SetWriteHook(kRegOtpCmd, [this](Regs& regs, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    if (((value >> 4) & 0x07) != 1) {
      return;
    }
    const bool configured = std::equal(kRedundantRead, kRedundantRead + 6, &regs[0xAD]);
    // The command's low nibble is the high part of the address: 0x10 with 0xF9 in the address
    // register reads 0x0F9, which is otp_[1]. If the enable bit, the redundant-read set-up or the
    // address is wrong, the data is 0xFF, yet the busy count still runs.
    const uint32_t addr = static_cast<uint32_t>((value & 0x0F) << 8 | regs[kRegOtpAddr]);
    uint8_t data = 0xFF;
    if ((regs[kRegOtpCfg1] & kOtpEnable) != 0 && configured && addr >= kOtpFirst && addr < kOtpFirst + otp_.size()) {
      data = otp_[addr - kOtpFirst];
    }
    regs[kRegOtpData] = data;
    otp_busy_left_ = kOtpBusyReads;
  });
  SetReadHook(kRegOtpStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    if (otp_busy_left_ == 0) {
      return uint8_t{0};
    }
    otp_busy_left_--;
    return uint8_t{1};
  });
  SetReadHook(kRegIntStatus, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    return status_;
  });
  SetWriteHook(kRegIntStatus, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    status_ = static_cast<uint8_t>(status_ & ~value);
    // Lets the same condition raise a new edge: if the FIFO is still at its watermark, the update
    // at the end of the transfer sets the bit again and must see pending_ false.
    pending_ = PendingLocked();
  });
  SetWriteHook(kRegIntMask, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    mask_ = value;
  });
  SetWriteHook(kRegFifoConfig, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    watermark_ = static_cast<uint8_t>(value >> 4);
  });
  SetReadHook(kRegFifoFill, [this](Regs&, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    RaiseIfLocked(UpdateLocked(OrvGetCurrentTimeNs()));
    return static_cast<uint8_t>(fifo_.size() & 0x1F);
  });
  SetWriteHook(kRegFifoFill, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    if ((value & 0x80) != 0) {
      // Samples already due have to enter the FIFO before the flush, or they would turn up in it
      // afterwards.
      RaiseIfLocked(UpdateLocked(OrvGetCurrentTimeNs()));
      fifo_.clear();
    }
  });
}

void OrvSimIcp20100::SetSource(Source source) {
  OrvLockGuard lock(model_mutex_);
  source_ = std::move(source);
  // Fixed values win over the source in SampleLocked, so they must go for the new source to be
  // used.
  physical_.reset();
}

void OrvSimIcp20100::SetPhysical(double hpa, double celsius) {
  OrvLockGuard lock(model_mutex_);
  physical_ = Raw{RawPressure(hpa), RawTemperature(celsius)};
}

void OrvSimIcp20100::SetOtp(uint8_t offset, uint8_t gain, uint8_t hfosc) {
  OrvLockGuard lock(model_mutex_);
  otp_ = {offset, gain, hfosc};
}

void OrvSimIcp20100::SetModeSyncDelay(uint32_t reads) {
  OrvLockGuard lock(model_mutex_);
  sync_delay_ = reads;
  // The new delay applies at once, without waiting for a control write. For kNever the count is
  // unused, since the read hook tests sync_delay_ first.
  sync_left_ = reads == kNever ? 0 : reads;
}

void OrvSimIcp20100::SetReadBack(uint8_t reg, uint8_t bits) {
  OrvLockGuard lock(model_mutex_);
  if (bits == 0) {
    read_back_.erase(reg);
  } else {
    read_back_[reg] = bits;
  }
}

bool OrvSimIcp20100::Measuring() {
  OrvLockGuard lock(model_mutex_);
  return (meas_ctrl_ & kContinuous) != 0;
}

uint8_t OrvSimIcp20100::Mode() {
  OrvLockGuard lock(model_mutex_);
  return static_cast<uint8_t>(meas_ctrl_ >> 5);
}

size_t OrvSimIcp20100::FifoCount() {
  OrvLockGuard lock(model_mutex_);
  UpdateLocked(OrvGetCurrentTimeNs());
  return fifo_.size();
}

uint64_t OrvSimIcp20100::Produced() {
  OrvLockGuard lock(model_mutex_);
  return clock_.Produced(OrvGetCurrentTimeNs());
}

uint64_t OrvSimIcp20100::Overflowed() {
  OrvLockGuard lock(model_mutex_);
  UpdateLocked(OrvGetCurrentTimeNs());
  return overflowed_;
}

void OrvSimIcp20100::RestartLocked(uint64_t now_ns) {
  const uint8_t mode = static_cast<uint8_t>(meas_ctrl_ >> 5);
  // Modes 4 to 7 have no period in the table, so they pass 0 and the array index stays in range.
  const bool measuring = (meas_ctrl_ & kContinuous) != 0 && mode < 4;
  clock_.Run(now_ns, measuring ? kModePeriodNs[mode] : 0);
  taken_ = clock_.Produced(now_ns);
}

bool OrvSimIcp20100::PendingLocked() const { return (status_ & ~mask_) != 0; }

// Keeps the oldest of the new samples and counts the rest as lost: with 12 queued and 5 new, 3 go
// in and 2 overflow, and taken_ moves past all five. The result is true only when pending goes
// from false to true, so a condition that persists gives one edge.
bool OrvSimIcp20100::UpdateLocked(uint64_t now_ns) {
  const uint64_t produced = clock_.Produced(now_ns);
  const uint64_t fresh = produced - taken_;
  const uint64_t room = kFifoSize - fifo_.size();
  const uint64_t kept = std::min(fresh, room);
  for (uint64_t i = 0; i < kept; i++) {
    fifo_.push_back(taken_ + i);
  }
  if (fresh > kept) {
    overflowed_ += fresh - kept;
    status_ |= kStatusFull;
  }
  taken_ = produced;
  if ((meas_ctrl_ & kContinuous) != 0 && watermark_ != 0 && fifo_.size() >= watermark_) {
    status_ |= kStatusWatermark;
  }
  const bool pending = PendingLocked();
  const bool became = pending && !pending_;
  pending_ = pending;
  return became;
}

OrvSimIcp20100::Raw OrvSimIcp20100::SampleLocked(uint64_t n) {
  if (physical_) {
    return *physical_;
  }
  return source_ ? source_(n) : Raw{0, 0};
}

void OrvSimIcp20100::ReadFifoLocked(uint8_t* rx, size_t len) {
  for (size_t at = 0; at + 6 <= len; at += 6) {
    if (fifo_.empty()) {
      // An empty FIFO reads as zeros, which convert to a plausible 700 hPa and 25 degrees; the
      // fill count tells them from real samples.
      std::fill(rx + at, rx + at + 6, uint8_t{0});
      continue;
    }
    const Raw raw = SampleLocked(fifo_.front());
    fifo_.pop_front();
    Put20(rx + at, raw.pressure);
    Put20(rx + at + 3, raw.temperature);
  }
}

void OrvSimIcp20100::RaiseIfLocked(bool raise) {
  // From a hook: the edge goes out once the transaction ended.
  if (raise) {
    SetIrq(true);
    SetIrq(false);
  }
}

void OrvSimIcp20100::Tick() {
  bool raise = false;
  {
    OrvLockGuard lock(model_mutex_);
    raise = UpdateLocked(OrvGetCurrentTimeNs());
  }
  // The pulse comes after the lock's scope ends, because SetIrq belongs to the base.
  if (raise) {
    SetIrq(true);
    SetIrq(false);
  }
}

OrvErr OrvSimIcp20100::I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) {
  bool raise = false;
  {
    OrvLockGuard lock(model_mutex_);
    raise = UpdateLocked(OrvGetCurrentTimeNs());
  }
  OrvErr err;
  if (tx_len == 1 && tx[0] == kRegFifoData && rx_len != 0) {
    // The port does not advance: every byte read comes from the FIFO.
    err = BeginTransaction(kRegFifoData, 1);
    if (err == kOrvErrNone) {
      OrvLockGuard lock(model_mutex_);
      ReadFifoLocked(rx, rx_len);
    }
    LogEntry entry{false, 0, false, {tx[0]}, {}, err, false};
    if (err == kOrvErrNone) {
      entry.rx.assign(rx, rx + rx_len);
    }
    AppendLog(std::move(entry));
  } else {
    err = Transfer(tx, tx_len, rx, rx_len);
    // The altered read-back applies to single-byte register reads; longer reads return what the
    // register file holds.
    if (err == kOrvErrNone && tx_len == 1 && rx_len == 1) {
      OrvLockGuard lock(model_mutex_);
      auto it = read_back_.find(tx[0]);
      if (it != read_back_.end()) {
        rx[0] ^= it->second;
      }
    }
  }
  {
    OrvLockGuard lock(model_mutex_);
    // UpdateLocked stands on the left so that it runs even when raise is already true; swapped,
    // the short circuit would skip it.
    raise = UpdateLocked(OrvGetCurrentTimeNs()) || raise;
  }
  if (raise) {
    SetIrq(true);
    SetIrq(false);
  }
  return err;
}

}  // namespace orv
