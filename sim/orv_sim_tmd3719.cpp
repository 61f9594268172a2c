/*
 * Plays back measurement cycles that the test sets or queues: the first byte of a data block read
 * moves to the next queued cycle and lays it out in the registers, and the following bytes are
 * read from there. Cycle only announces data through STATUS and the interrupt line; it does not
 * advance the queues. Offset calibration progresses by reads of STATUS or CALIBSTAT, both of which
 * feed one counter. Hooks keep model state under model_mutex_ and let it go before they raise the
 * line.
 */
#include "sim/orv_sim_tmd3719.h"

namespace orv {

namespace {

constexpr uint8_t kCalibStart = 1;
constexpr uint8_t kCalibTemperature = 2;
constexpr uint8_t kCalibStatDone = 0x01;
constexpr uint8_t kCalibStatClear = 7;
constexpr uint8_t kTempSelOn = 0xD5;
constexpr uint8_t kStatusDataBits =
    OrvSimTmd3719::kStatusCalib | OrvSimTmd3719::kStatusAls | OrvSimTmd3719::kStatusProx;

}  // namespace

OrvSimTmd3719::OrvSimTmd3719(std::array<uint8_t, 3> id) {
  for (size_t i = 0; i < id.size(); i++) {
    SetResetValue(static_cast<uint8_t>(kRegId + i), id[i]);
    SetReadOnlyMask(static_cast<uint8_t>(kRegId + i), 0xFF);
  }
  // The bank starts away from 0, so the SMUX RAM is reached only after the driver selects bank 0.
  SetResetValue(kRegBank, 0x20);
  SetWriteOneToClearMask(kRegStatus, 0xFF);
  SetWriteHook(kRegEnable, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    enable_writes_.push_back(value);
    if (enable_writes_.size() > kMaxLog) {
      enable_writes_.pop_front();
    }
  });
  // The window at 0x00: the SMUX RAM at bank 0, and the temperature while it is measured.
  for (uint8_t i = 0; i < kSmuxBytes; i++) {
    const uint8_t reg = static_cast<uint8_t>(kRegRam + i);
    SetWriteHook(reg, [this, i](Regs& regs, uint8_t, uint8_t value) {
      // The RAM has its own copy in smux_, so writes to these addresses under another bank do not
      // disturb it.
      if (regs[kRegBank] == 0) {
        OrvLockGuard lock(model_mutex_);
        smux_[i] = value;
      }
    });
    SetReadHook(reg, [this, i](Regs& regs, uint8_t r) {
      if (regs[kRegBank] != 0) {
        return regs[r];
      }
      OrvLockGuard lock(model_mutex_);
      // All three registers must hold these values; otherwise the window shows the SMUX RAM.
      const bool temperature =
          regs[kRegTemp] == 1 && regs[kRegTempSel] == kTempSelOn && regs[kRegCalib] == kCalibTemperature;
      if (temperature && i < 2) {
        // The low byte comes first: a raw value of 0x1234 reads 0x34 and then 0x12. Bytes from the
        // third on still show the RAM.
        return static_cast<uint8_t>(temp_raw_ >> (8 * i));
      }
      return smux_[i];
    });
  }
  SetWriteHook(kRegStatus, [this](Regs& regs, uint8_t, uint8_t) {
    OrvLockGuard lock(model_mutex_);
    // Any write to STATUS uses up one repeat, whatever its value, and puts the chosen bits back,
    // as if new events had come at once.
    if (raise_times_ > 0) {
      raise_times_--;
      regs[kRegStatus] |= raise_bits_;
    }
  });
  SetReadHook(kRegStatus, [this](Regs& regs, uint8_t reg) {
    bool raise = false;
    {
      OrvLockGuard lock(model_mutex_);
      // Polling STATUS moves the calibration on just as polling CALIBSTAT does, so a driver may
      // wait on either. The result is kept until the lock is released, because SetIrq belongs to
      // the base.
      raise = CountCalibrationReadLocked(regs);
    }
    if (raise) {
      SetIrq(true);
    }
    return regs[reg];
  });
  SetWriteHook(kRegCalibStat, [](Regs& regs, uint8_t reg, uint8_t value) {
    // All three low bits must be written to clear the register; 1 alone does not.
    regs[reg] = (value & kCalibStatClear) == kCalibStatClear ? 0 : regs[reg];
  });
  SetReadHook(kRegCalibStat, [this](Regs& regs, uint8_t reg) {
    bool raise = false;
    {
      OrvLockGuard lock(model_mutex_);
      raise = CountCalibrationReadLocked(regs);
    }
    if (raise) {
      SetIrq(true);
    }
    return regs[reg];
  });
  SetWriteHook(kRegCalib, [this](Regs&, uint8_t, uint8_t value) {
    OrvLockGuard lock(model_mutex_);
    if (value == kCalibStart) {
      // With 0 reads set the calibration never counts as running, so it never finishes. Other
      // values written here, such as the one for temperature, leave a running calibration as it
      // is.
      calibrating_ = calib_reads_ != 0;
      calib_count_ = 0;
    } else if (value == 0) {
      calibrating_ = false;
    }
  });
  // A read of a data block from its first byte takes the cycle's values.
  SetReadHook(kRegAlsData, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    PutAlsLocked(regs);
    return regs[reg];
  });
  SetReadHook(kRegProxData, [this](Regs& regs, uint8_t reg) {
    OrvLockGuard lock(model_mutex_);
    PutProxLocked(regs);
    return regs[reg];
  });
}

void OrvSimTmd3719::PutAlsLocked(Regs& regs) {
  // Once the queue is empty the last cycle repeats at every read.
  if (!als_queue_.empty()) {
    als_ = als_queue_.front();
    als_queue_.pop_front();
  }
  als_reads_++;
  // The block's first byte is always 0 and the channels follow it.
  regs[kRegAlsData] = 0;
  for (size_t c = 0; c < 6; c++) {
    const uint32_t v = als_.channel[c] & 0xFFFFFF;
    for (size_t b = 0; b < 3; b++) {
      // Each channel takes three bytes, low one first: 0x012345 in channel 1 puts 0x45, 0x23 and
      // 0x01 at offsets 4, 5 and 6.
      regs[kRegAlsData + 1 + 3 * c + b] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
}

void OrvSimTmd3719::PutProxLocked(Regs& regs) {
  if (!prox_queue_.empty()) {
    prox_ = prox_queue_.front();
    prox_queue_.pop_front();
  }
  prox_reads_++;
  // As in the ALS block, a zero byte leads; the two 16-bit counts follow, low byte first.
  regs[kRegProxData] = 0;
  regs[kRegProxData + 1] = static_cast<uint8_t>(prox_.pdata0);
  regs[kRegProxData + 2] = static_cast<uint8_t>(prox_.pdata0 >> 8);
  regs[kRegProxData + 3] = static_cast<uint8_t>(prox_.pdata1);
  regs[kRegProxData + 4] = static_cast<uint8_t>(prox_.pdata1 >> 8);
}

bool OrvSimTmd3719::CountCalibrationReadLocked(Regs& regs) {
  // The counter moves only while a calibration runs. With 3 reads set, counts 1 and 2 return here
  // and the third read finishes. The limit is compared live, so a new setting also affects a
  // running calibration.
  if (!calibrating_ || ++calib_count_ < calib_reads_) {
    return false;
  }
  calibrating_ = false;
  regs[kRegCalibStat] |= kCalibStatDone;
  regs[kRegStatus] |= kStatusCalib;
  regs[kRegPoffset0] = static_cast<uint8_t>(calib_offsets_[0]);
  regs[kRegPoffset0 + 1] = static_cast<uint8_t>(calib_offsets_[0] >> 8);
  regs[kRegPoffset1] = static_cast<uint8_t>(calib_offsets_[1]);
  regs[kRegPoffset1 + 1] = static_cast<uint8_t>(calib_offsets_[1] >> 8);
  // Results are stored in any case; the enable bit decides only whether the caller raises the
  // line.
  return (regs[kRegIntEnab] & kStatusCalib) != 0;
}

void OrvSimTmd3719::SetAls(const Als& als) {
  OrvLockGuard lock(model_mutex_);
  // Queued cycles go first: while any wait, the next block read replaces this value before it is
  // seen.
  als_ = als;
}

void OrvSimTmd3719::SetProx(const Prox& prox) {
  OrvLockGuard lock(model_mutex_);
  prox_ = prox;
}

void OrvSimTmd3719::QueueAls(const std::vector<Als>& cycles) {
  OrvLockGuard lock(model_mutex_);
  // Added behind the cycles still waiting, so several calls play in order.
  als_queue_.insert(als_queue_.end(), cycles.begin(), cycles.end());
}

void OrvSimTmd3719::QueueProx(const std::vector<Prox>& cycles) {
  OrvLockGuard lock(model_mutex_);
  prox_queue_.insert(prox_queue_.end(), cycles.begin(), cycles.end());
}

void OrvSimTmd3719::SetTemperatureRaw(uint16_t raw) {
  OrvLockGuard lock(model_mutex_);
  temp_raw_ = raw;
}

void OrvSimTmd3719::Cycle(bool als, bool prox) {
  const uint8_t bits = static_cast<uint8_t>((als ? kStatusAls : 0) | (prox ? kStatusProx : 0));
  Poke(kRegStatus, static_cast<uint8_t>(Peek(kRegStatus) | bits));
  // Only the bits of this cycle count, so an older enabled bit still pending does not raise the
  // line again.
  if ((Peek(kRegIntEnab) & bits & kStatusDataBits) != 0) {
    SetIrq(true);
  }
}

void OrvSimTmd3719::RaiseAgainAfterClear(uint8_t bits, uint32_t times) {
  OrvLockGuard lock(model_mutex_);
  // Replaces the repeats still left from an earlier call; 0 times turns them off.
  raise_bits_ = bits;
  raise_times_ = times;
}

void OrvSimTmd3719::SetOffsetCalibration(uint32_t reads, uint16_t poffset0, uint16_t poffset1) {
  OrvLockGuard lock(model_mutex_);
  calib_reads_ = reads;
  calib_offsets_[0] = poffset0;
  calib_offsets_[1] = poffset1;
}

std::vector<uint8_t> OrvSimTmd3719::EnableWrites() {
  OrvLockGuard lock(model_mutex_);
  return {enable_writes_.begin(), enable_writes_.end()};
}

void OrvSimTmd3719::ClearEnableWrites() {
  OrvLockGuard lock(model_mutex_);
  enable_writes_.clear();
}

std::array<uint8_t, OrvSimTmd3719::kSmuxBytes> OrvSimTmd3719::Smux() {
  OrvLockGuard lock(model_mutex_);
  return smux_;
}

uint64_t OrvSimTmd3719::AlsReads() {
  OrvLockGuard lock(model_mutex_);
  // Counts reads of the block's first byte, including those that repeat the last cycle.
  return als_reads_;
}

uint64_t OrvSimTmd3719::ProxReads() {
  OrvLockGuard lock(model_mutex_);
  return prox_reads_;
}

bool OrvSimTmd3719::Calibrating() {
  OrvLockGuard lock(model_mutex_);
  return calibrating_;
}

}  // namespace orv
