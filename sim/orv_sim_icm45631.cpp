/*
 * Models the sensor as registers whose hooks first bring packet production up to the current time
 * and then apply the access, so production needs no thread of its own. A write hook on every
 * register mirrors the value into regs_, from which the time-driven code takes rates, FIFO
 * streaming and interrupt routing. RestartLocked begins a run at a new rate, FillLocked turns
 * elapsed time into packets, and I2cTransfer hands out their bytes. One mutex guards this state;
 * FillLocked and SetStatusLocked report whether a routed event came, and RaiseLine acts on that
 * after the mutex is released.
 */
#include "sim/orv_sim_icm45631.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"

namespace orv {

namespace {

constexpr uint8_t kResetCommand = 0x02;
constexpr uint8_t kResetBusy = 0x02;
constexpr uint8_t kFifoFlush = 0x80;
constexpr uint8_t kFifoStamps = 0x02;
constexpr uint8_t kWomEnable = 0x10;
constexpr uint8_t kEngineIdle = 0x02;
constexpr uint8_t kSelfTestDone = 0x04;
constexpr uint8_t kSelfCalDone = 0x08;
constexpr uint8_t kLowG = 0x04;
constexpr uint8_t kOnDemandRun = 0x20;
constexpr uint8_t kExecuteTest = 0x21;
constexpr uint16_t kSelfCalResultAddr = 0x0045;
constexpr uint64_t kSlowestPeriodNs = 640'000'000;

// Low byte first: -2 is stored as 0xFE, 0xFF.
void PutWord(uint8_t* at, int16_t value) {
  const auto v = static_cast<uint16_t>(value);
  at[0] = static_cast<uint8_t>(v & 0xFF);
  at[1] = static_cast<uint8_t>(v >> 8);
}

// Limits a value to the signed 20-bit range, so 600000 becomes 524287 instead of losing its high
// bits when the packet is packed.
int32_t Clamp20(int32_t v) { return std::clamp<int32_t>(v, OrvSimIcm45631::kNoReading, 524287); }

}  // namespace

OrvSimIcm45631::OrvSimIcm45631(uint8_t who_am_i) {
  {
    // The lock ends with this block because DefineReset and DefineIregReset below take it
    // themselves.
    OrvLockGuard lock(model_mutex_);
    // One byte for each 16-bit address, so no uint16_t index can fall outside the table.
    ireg_.assign(0x10000, 0);
  }
  DefineReset(kRegWhoAmI, who_am_i);
  DefineReset(kRegAccelConfig0, 0x06);
  DefineReset(kRegGyroConfig0, 0x06);
  DefineReset(kRegFifoConfig0, 0x07);
  DefineReset(kRegFifoConfig2, 0x20);
  DefineReset(kRegEdmpMask0, 0xFF);
  DefineReset(kRegEdmpMask1, 0x0F);
  DefineReset(kRegDriveConfig0, 0x05);
  DefineReset(kRegDriveConfig1, 0x40);
  DefineIregReset(kIregEdmpRouting, 0x21);
  DefineIregReset(kIregEdmpTestRouting, 0x20);
  DefineIregReset(kIregMisc, kEngineIdle);
  DefineIregReset(kIregGyroAaf, 0x41);
  DefineIregReset(kIregGyroLpf, 0x03);
  DefineIregReset(kIregAccelAaf, 0x12);
  DefineIregReset(kIregAccelLpf, 0x02);
  for (uint8_t reg = kRegAccelData; reg < kRegTempData + 2; reg++) {
    SetReadOnlyMask(reg, 0xFF);
  }
  // The braces keep the sum a uint8_t; a plain int would stop the list from having one element
  // type.
  for (uint8_t reg : {kRegFifoCount, uint8_t{kRegFifoCount + 1}, kRegIntStatus0, kRegIntStatus1, kRegEdmpStatus0,
                      kRegEdmpStatus1, kRegWhoAmI}) {
    SetReadOnlyMask(reg, 0xFF);
  }
  // The counter is an int because a uint8_t would wrap at 255 and the loop would never end.
  for (int reg = 0; reg < 256; reg++) {
    SetWriteHook(static_cast<uint8_t>(reg), [this](Regs& regs, uint8_t r, uint8_t value) {
      bool raise;
      {
        OrvLockGuard lock(model_mutex_);
        // Packets due before this write are made under the old settings; applying the write first
        // would give them the new rate, routing or FIFO mode.
        raise = FillLocked(OrvGetCurrentTimeNs());
        OnWrite(r, value, regs);
      }
      RaiseLine(raise);
    });
  }
  // These registers answer from live model state, or change it when read, so the stored byte is
  // not enough.
  std::vector<uint8_t> hooked = {kRegFifoCount,   uint8_t{kRegFifoCount + 1}, kRegIntStatus0, kRegIntStatus1,
                                 kRegEdmpStatus0, kRegEdmpStatus1,            kRegIregData,   kRegReset};
  for (uint8_t reg = kRegAccelData; reg < kRegTempData + 2; reg++) {
    hooked.push_back(reg);
  }
  for (uint8_t reg : hooked) {
    SetReadHook(reg, [this](Regs&, uint8_t r) {
      bool raise;
      uint8_t value;
      {
        OrvLockGuard lock(model_mutex_);
        raise = FillLocked(OrvGetCurrentTimeNs());
        value = OnRead(r);
      }
      RaiseLine(raise);
      return value;
    });
  }
}

// Sets the value for later resets and the current mirror together. The base is called before the
// lock is taken, because the hooks take the base's register lock first and this one second; the
// reverse order could deadlock.
void OrvSimIcm45631::DefineReset(uint8_t reg, uint8_t value) {
  SetResetValue(reg, value);
  OrvLockGuard lock(model_mutex_);
  reset_regs_[reg] = value;
  regs_[reg] = value;
}

void OrvSimIcm45631::DefineIregReset(uint16_t addr, uint8_t value) {
  OrvLockGuard lock(model_mutex_);
  ireg_reset_[addr] = value;
  ireg_[addr] = value;
}

// ---- Set-up ----

void OrvSimIcm45631::SetOutputs(std::array<int16_t, 3> accel, std::array<int16_t, 3> gyro, int16_t temp) {
  OrvLockGuard lock(model_mutex_);
  for (size_t i = 0; i < 3; i++) {
    PutWord(&outputs_[2 * i], accel[i]);
    PutWord(&outputs_[6 + 2 * i], gyro[i]);
  }
  PutWord(&outputs_[12], temp);
}

void OrvSimIcm45631::SetSource(Source source) {
  OrvLockGuard lock(model_mutex_);
  source_ = std::move(source);
}

void OrvSimIcm45631::SetClockError(double e) {
  OrvLockGuard lock(model_mutex_);
  // One instant both closes the old run and opens the new one, so no time is lost or counted twice
  // between the two rates.
  const uint64_t now = OrvGetCurrentTimeNs();
  (void)FillLocked(now);
  clock_error_ = e;
  RestartLocked(now);
}

// Applies to packets made from now on; packets already queued above a smaller capacity stay.
void OrvSimIcm45631::SetFifoCapacity(size_t packets) {
  OrvLockGuard lock(model_mutex_);
  capacity_ = packets;
}

// The count is loaded by the next reset, so one already in progress keeps its own.
void OrvSimIcm45631::SetResetBusyReads(uint32_t reads) {
  OrvLockGuard lock(model_mutex_);
  reset_busy_reads_ = reads;
}

void OrvSimIcm45631::SetIdleAfterReads(uint32_t reads) {
  OrvLockGuard lock(model_mutex_);
  idle_after_reads_ = reads;
}

void OrvSimIcm45631::SetSelfTestPolls(uint32_t polls) {
  OrvLockGuard lock(model_mutex_);
  self_test_polls_ = polls;
}

void OrvSimIcm45631::SetSelfTestResult(uint8_t result) {
  OrvLockGuard lock(model_mutex_);
  self_test_result_ = result;
}

void OrvSimIcm45631::SetSelfCalResult(uint8_t result) {
  OrvLockGuard lock(model_mutex_);
  self_cal_result_ = result;
}

void OrvSimIcm45631::SetSelfCalMemory(uint16_t addr, std::vector<uint8_t> bytes) {
  OrvLockGuard lock(model_mutex_);
  self_cal_memory_[addr] = std::move(bytes);
}

void OrvSimIcm45631::SetFifoCountFault(uint16_t count, uint32_t reads) {
  OrvLockGuard lock(model_mutex_);
  count_fault_ = count;
  count_fault_reads_ = reads;
}

void OrvSimIcm45631::CorruptNextFifoRead() {
  OrvLockGuard lock(model_mutex_);
  corrupt_next_read_ = true;
}

// ---- Time and events ----

void OrvSimIcm45631::Update() {
  bool raise;
  {
    OrvLockGuard lock(model_mutex_);
    raise = FillLocked(OrvGetCurrentTimeNs());
  }
  RaiseLine(raise);
}

void OrvSimIcm45631::Advance(uint64_t ns) {
  (void)compat::AdvanceClockNs(static_cast<int64_t>(ns));
  Update();
}

void OrvSimIcm45631::RaiseStatus(uint8_t status0, uint8_t status1, bool always) {
  bool raise;
  {
    OrvLockGuard lock(model_mutex_);
    raise = FillLocked(OrvGetCurrentTimeNs());
    // SetStatusLocked comes first because it must run for its side effect; after a true operand
    // the || would skip it.
    raise = SetStatusLocked(status0, status1) || raise || always;
  }
  RaiseLine(raise);
}

bool OrvSimIcm45631::TripWakeOnMotion(uint8_t bits) {
  bool raise;
  {
    OrvLockGuard lock(model_mutex_);
    if ((Reg(kRegWomConfig) & kWomEnable) == 0) {
      return false;
    }
    raise = SetStatusLocked(0, bits & kStatus1Wom);
  }
  RaiseLine(raise);
  return true;
}

bool OrvSimIcm45631::TripFreeFall() {
  bool raise = false;
  {
    OrvLockGuard lock(model_mutex_);
    if ((Reg(kRegEdmpCtrl0) & 0x20) == 0 || (Reg(kRegEdmpCtrl1) & 0x40) == 0) {
      return false;
    }
    // The detector's own status is latched even while masked. Only a clear mask bit passes the
    // event on to status 1, and the reset mask of 0xFF blocks it.
    edmp_status0_ |= kLowG;
    if ((Reg(kRegEdmpMask0) & kLowG) == 0) {
      raise = SetStatusLocked(0, kStatus1Engine);
    }
  }
  RaiseLine(raise);
  return true;
}

bool OrvSimIcm45631::CompleteSelfCalibration() {
  bool raise = false;
  {
    OrvLockGuard lock(model_mutex_);
    // Only a running self calibration (2) can be completed; a self test ends through polls of its
    // status register instead.
    if (test_ != 2) {
      return false;
    }
    test_ = 0;
    for (const auto& [addr, bytes] : self_cal_memory_) {
      for (size_t i = 0; i < bytes.size(); i++) {
        // The cast wraps a block that runs past 0xFFFF round to address 0.
        ireg_[static_cast<uint16_t>(addr + i)] = bytes[i];
      }
    }
    // Written after the memory blocks, so the result byte wins if a block covers the same address.
    ireg_[kSelfCalResultAddr] = self_cal_result_;
    edmp_status1_ |= kSelfCalDone;
    if ((Reg(kRegEdmpMask1) & kSelfCalDone) == 0) {
      raise = SetStatusLocked(0, kStatus1Engine);
    }
  }
  RaiseLine(raise);
  return true;
}

// ---- Inspection ----

uint8_t OrvSimIcm45631::Ireg(uint16_t addr) {
  OrvLockGuard lock(model_mutex_);
  return ireg_[addr];
}

std::vector<uint8_t> OrvSimIcm45631::IregBytes(uint16_t addr, size_t count) {
  OrvLockGuard lock(model_mutex_);
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; i++) {
    out[i] = ireg_[static_cast<uint16_t>(addr + i)];
  }
  return out;
}

void OrvSimIcm45631::SetIreg(uint16_t addr, uint8_t value) {
  OrvLockGuard lock(model_mutex_);
  ireg_[addr] = value;
}

// Counts what earlier accesses or Update made, without making packets now due. A partly read
// packet still counts as one.
size_t OrvSimIcm45631::FifoPackets() {
  OrvLockGuard lock(model_mutex_);
  return fifo_.size();
}

uint64_t OrvSimIcm45631::Produced() {
  OrvLockGuard lock(model_mutex_);
  return made_;
}

uint64_t OrvSimIcm45631::DroppedPackets() {
  OrvLockGuard lock(model_mutex_);
  return dropped_;
}

uint32_t OrvSimIcm45631::Resets() {
  OrvLockGuard lock(model_mutex_);
  return resets_;
}

int OrvSimIcm45631::RunningTest() {
  OrvLockGuard lock(model_mutex_);
  return test_;
}

uint64_t OrvSimIcm45631::host_period_ns() {
  OrvLockGuard lock(model_mutex_);
  return packets_.period_ns();
}

// ---- Registers ----

void OrvSimIcm45631::OnWrite(uint8_t reg, uint8_t value, Regs& regs) {
  regs_[reg] = value;
  const uint64_t now = OrvGetCurrentTimeNs();
  switch (reg) {
    case kRegPwrMgmt0:
    case kRegAccelConfig0:
    case kRegGyroConfig0:
      RestartLocked(now);
      break;
    case kRegFifoConfig2:
      if ((value & kFifoFlush) != 0) {
        fifo_.clear();
        // Also drops the position inside a half-read packet, so the next read starts at a header.
        read_pos_ = 0;
        // The flush bit clears itself.
        regs[reg] = static_cast<uint8_t>(value & ~kFifoFlush);
        regs_[reg] = regs[reg];
      }
      break;
    case kRegIregAddrHigh:
      // Each half of the address is replaced on its own: 0xA2 to the high port and 0x97 to the low
      // port select 0xA297.
      ireg_addr_ = static_cast<uint16_t>(value << 8 | (ireg_addr_ & 0xFF));
      break;
    case kRegIregAddrLow:
      ireg_addr_ = static_cast<uint16_t>((ireg_addr_ & 0xFF00) | value);
      break;
    case kRegIregData:
      IregWriteLocked(value);
      break;
    case kRegTestCtrl:
      OnTestCtrl(value);
      break;
    case kRegReset:
      if ((value & kResetCommand) != 0) {
        ResetLocked(regs);
      }
      break;
    default:
      break;
  }
}

uint8_t OrvSimIcm45631::OnRead(uint8_t reg) {
  uint8_t value = 0;
  if (reg < kRegTempData + 2) {
    return outputs_[reg];
  }
  switch (reg) {
    case kRegFifoCount: {
      uint16_t count = static_cast<uint16_t>(fifo_.size());
      if (count_fault_reads_ > 0) {
        count_fault_reads_--;
        count = count_fault_;
      }
      // Reading the low byte latches the high byte, so both belong to one count even if packets
      // arrive between the reads. With 260 packets (0x0104) this read gives 0x04 and the next
      // register 0x01.
      fifo_count_high_ = static_cast<uint8_t>(count >> 8);
      return static_cast<uint8_t>(count & 0xFF);
    }
    case kRegFifoCount + 1:
      return fifo_count_high_;
    case kRegIntStatus0:
      // Swapping with the zero in value returns the bits and clears them in one step.
      std::swap(value, status0_);
      return value;
    case kRegIntStatus1:
      std::swap(value, status1_);
      return value;
    case kRegEdmpStatus0:
      std::swap(value, edmp_status0_);
      return value;
    case kRegEdmpStatus1:
      if (test_ == 1) {
        // With polls_left_ at 3, three reads count down to 0 without the done bit and the fourth
        // shows it. kForever is never decremented, so the test never ends.
        if (polls_left_ == 0) {
          test_ = 0;
          ireg_[kIregResults] = self_test_result_;
          edmp_status1_ |= kSelfTestDone;
        } else if (polls_left_ != kForever) {
          polls_left_--;
        }
      }
      std::swap(value, edmp_status1_);
      return value;
    case kRegIregData:
      return IregReadLocked();
    case kRegReset:
      if (reset_busy_left_ == 0) {
        return 0;
      }
      if (reset_busy_left_ != kForever) {
        reset_busy_left_--;
      }
      return kResetBusy;
    default:
      return regs_[reg];
  }
}

// Restores both register copies, the indirect space and the run-time state. The totals of made and
// dropped packets, the chip clock, the configured outputs and armed faults carry on.
void OrvSimIcm45631::ResetLocked(Regs& regs) {
  regs = reset_regs_;
  regs_ = reset_regs_;
  std::fill(ireg_.begin(), ireg_.end(), 0);
  for (const auto& [addr, value] : ireg_reset_) {
    ireg_[addr] = value;
  }
  ireg_addr_ = 0;
  fifo_.clear();
  read_pos_ = 0;
  status0_ = status1_ = edmp_status0_ = edmp_status1_ = 0;
  test_ = 0;
  busy_left_ = 0;
  polls_left_ = 0;
  reset_busy_left_ = reset_busy_reads_;
  resets_++;
  // Must follow the register restore, since it reads the rates from regs_. The power register
  // resets to 0, so production stops here.
  RestartLocked(OrvGetCurrentTimeNs());
  // On I3C the chip answers at its static address again; inside this hook.
  ResetAddress();
}

// The address steps after each access and wraps from 0xFFFF to 0, so a burst fills consecutive
// bytes.
void OrvSimIcm45631::IregWriteLocked(uint8_t value) { ireg_[ireg_addr_++] = value; }

uint8_t OrvSimIcm45631::IregReadLocked() {
  const uint16_t addr = ireg_addr_++;
  uint8_t value = ireg_[addr];
  // The idle bit is computed from the countdown, whatever the stored byte holds. With busy_left_
  // at 2, two reads show it clear and the third shows it set.
  if (addr == kIregMisc) {
    if (busy_left_ == 0) {
      return static_cast<uint8_t>(value | kEngineIdle);
    }
    if (busy_left_ != kForever) {
      busy_left_--;
    }
    return static_cast<uint8_t>(value & ~kEngineIdle);
  }
  return value;
}

// Writing 0 abandons a running test. A clear mask bit means unmasked, and the self test wins if
// both are; with both masked the execute command changes nothing.
void OrvSimIcm45631::OnTestCtrl(uint8_t value) {
  if (value == kOnDemandRun) {
    busy_left_ = idle_after_reads_;
  } else if (value == kExecuteTest) {
    // The unmasked test interrupt says which test runs.
    if ((Reg(kRegEdmpMask1) & kSelfTestDone) == 0) {
      test_ = 1;
      polls_left_ = self_test_polls_;
    } else if ((Reg(kRegEdmpMask1) & kSelfCalDone) == 0) {
      test_ = 2;
    }
  } else if (value == 0) {
    test_ = 0;
  }
}

// ---- Production ----

uint64_t OrvSimIcm45631::CodePeriodNs(uint8_t code) {
  const uint8_t c = std::clamp<uint8_t>(code, 3, 15);
  return kSlowestPeriodNs >> (15 - c);
}

// Callers run FillLocked first, because the packet count and chip time reached so far become the
// base of the new run.
void OrvSimIcm45631::RestartLocked(uint64_t now_ns) {
  const uint8_t power = Reg(kRegPwrMgmt0);
  const uint64_t accel = (power & 0x03) != 0 ? CodePeriodNs(Reg(kRegAccelConfig0) & 0x0F) : 0;
  const uint64_t gyro = ((power >> 2) & 0x03) != 0 ? CodePeriodNs(Reg(kRegGyroConfig0) & 0x0F) : 0;
  // The faster running sensor sets the packet period; 0 means both are off.
  chip_period_ns_ = accel == 0 ? gyro : gyro == 0 ? accel : std::min(accel, gyro);
  // Packets per own reading: an accelerometer at 5 ms beside a gyroscope at 1.25 ms gets 4, the
  // gyroscope 1.
  accel_every_ = accel != 0 ? std::max<uint64_t>(1, accel / chip_period_ns_) : 0;
  gyro_every_ = gyro != 0 ? std::max<uint64_t>(1, gyro / chip_period_ns_) : 0;
  run_first_ = made_;
  chip_ns_at_run_ = chip_ns_;
  uint64_t host = 0;
  if (chip_period_ns_ != 0) {
    // A fast chip clock shortens the period in host time: 1,250,000 ns with an error of 0.01
    // becomes 1,237,623 ns. The floor of 1 keeps a running chip distinct from the 0 that stands
    // for stopped.
    host = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(chip_period_ns_) / (1.0 + clock_error_)));
  }
  packets_.Run(now_ns, host);
}

bool OrvSimIcm45631::FifoTakesLocked() const {
  return (Reg(kRegFifoConfig0) >> 6) != 0 && (Reg(kRegFifoConfig3) & 0x0F) != 0;
}

uint16_t OrvSimIcm45631::WatermarkLocked() const {
  return static_cast<uint16_t>(Reg(kRegFifoConfig1_0) | Reg(kRegFifoConfig1_1) << 8);
}

// Compares the total due with made_ and catches up in one go. While the FIFO takes nothing,
// packets still count as made but not as dropped.
bool OrvSimIcm45631::FillLocked(uint64_t now_ns) {
  const uint64_t due = packets_.Produced(now_ns);
  if (due <= made_) {
    return false;
  }
  bool appended = false;
  bool full = false;
  if (FifoTakesLocked()) {
    for (; made_ < due && fifo_.size() < capacity_; made_++) {
      fifo_.push_back(MakePacketLocked(made_, made_ - run_first_));
      appended = true;
    }
    if (made_ < due) {
      // The rest is counted without being built, so the source is never asked for it. With room
      // for 4 and 10 due, 4 are queued and 6 dropped.
      dropped_ += due - made_;
      full = true;
    }
  }
  made_ = due;
  chip_ns_ = chip_ns_at_run_ + (made_ - run_first_) * chip_period_ns_;
  full = full || (appended && fifo_.size() >= capacity_);
  const uint16_t watermark = WatermarkLocked();
  uint8_t status0 = full ? kStatus0Full : 0;
  // The threshold needs a newly queued packet, so a FIFO resting above its watermark does not set
  // the bit again; a watermark of 0 turns it off.
  if (appended && watermark != 0 && fifo_.size() >= watermark) {
    status0 |= kStatus0Threshold;
  }
  return status0 != 0 && SetStatusLocked(status0, 0);
}

// n numbers the packet over the chip's whole life and goes to the source; k numbers it within the
// current run and sets sensor turns and time.
OrvSimIcm45631::Packet OrvSimIcm45631::MakePacketLocked(uint64_t n, uint64_t k) {
  Reading r;
  if (source_) {
    r = source_(n);
  } else {
    for (size_t i = 0; i < 3; i++) {
      r.accel[i] = static_cast<int16_t>(outputs_[2 * i] | outputs_[2 * i + 1] << 8);
      r.gyro[i] = static_cast<int16_t>(outputs_[6 + 2 * i] | outputs_[7 + 2 * i] << 8);
    }
    r.temp = static_cast<int16_t>(outputs_[12] | outputs_[13] << 8);
  }
  // A slower sensor reports in the last packet of its group: with 4 packets per reading, at k = 3,
  // 7, 11.
  const bool accel = accel_every_ != 0 && (k + 1) % accel_every_ == 0;
  const bool gyro = gyro_every_ != 0 && (k + 1) % gyro_every_ == 0;
  Packet p{};
  p[0] = kPacketHeader;
  for (size_t i = 0; i < 3; i++) {
    const int32_t a = accel ? Clamp20(r.accel[i]) : kNoReading;
    const int32_t g = gyro ? Clamp20(r.gyro[i]) : kNoReading;
    // The word holds the upper 16 of 20 bits and the nibble below the rest: 0x12345 gives 0x1234
    // and 5. A missing reading gives 0x8000 and 0.
    PutWord(&p[1 + 2 * i], static_cast<int16_t>(a >> 4));
    PutWord(&p[7 + 2 * i], static_cast<int16_t>(g >> 4));
    p[17 + i] = static_cast<uint8_t>((a & 0x0F) << 4 | (g & 0x0F));
  }
  PutWord(&p[13], r.temp);
  if ((Reg(kRegFifoConfig4) & kFifoStamps) != 0) {
    // The stamp marks the end of the packet's period in microseconds and wraps at 65,536. At 1.25
    // ms from chip time 0, the first packet has 1250 and the 53rd has 66,250 - 65,536 = 714.
    const uint64_t chip_ns = chip_ns_at_run_ + (k + 1) * chip_period_ns_;
    const auto stamp = r.stamp.value_or(static_cast<uint16_t>((chip_ns / 1000) & 0xFFFF));
    p[15] = static_cast<uint8_t>(stamp & 0xFF);
    p[16] = static_cast<uint8_t>(stamp >> 8);
  }
  return p;
}

bool OrvSimIcm45631::SetStatusLocked(uint8_t status0, uint8_t status1) {
  status0_ |= status0;
  status1_ |= status1;
  // Only the bits passed in now are checked against the routing; bits latched earlier do not raise
  // the line again.
  return (status0 & Reg(kRegInt1Config0) & 0x07) != 0 ||
         (status1 & Reg(kRegInt1Config1) & (kStatus1Wom | kStatus1Engine)) != 0;
}

void OrvSimIcm45631::RaiseLine(bool raise) {
  if (raise) {
    SetIrq(true);
  }
}

// ---- Bus side ----

OrvErr OrvSimIcm45631::I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) {
  // Only a lone FIFO data address followed by a read is streamed here, because the port must not
  // advance to the next register.
  if (tx_len != 1 || tx[0] != kRegFifoData || rx_len == 0) {
    return Transfer(tx, tx_len, rx, rx_len);
  }
  OrvErr err = BeginTransaction(kRegFifoData, 1);
  bool raise = false;
  if (err == kOrvErrNone) {
    OrvLockGuard lock(model_mutex_);
    raise = FillLocked(OrvGetCurrentTimeNs());
    for (size_t i = 0; i < rx_len; i++) {
      // Reading past the last packet yields zeros, not an error.
      if (fifo_.empty()) {
        rx[i] = 0;
        continue;
      }
      rx[i] = fifo_.front()[read_pos_];
      // The fault stays armed until a read reaches the header of the last queued packet.
      if (read_pos_ == 0 && fifo_.size() == 1 && corrupt_next_read_) {
        // The read that takes the newest packet.
        rx[i] = 0x7F;
        corrupt_next_read_ = false;
      }
      // The position outlives the transfer: a 30-byte read takes one packet and 10 bytes of the
      // next, and the following read resumes at byte 10.
      if (++read_pos_ == kPacketSize) {
        fifo_.pop_front();
        read_pos_ = 0;
      }
    }
  }
  // Failed transfers are logged too, with the error and no received bytes.
  LogEntry entry{false, 0, true, std::vector<uint8_t>(tx, tx + tx_len), {}, err};
  if (err == kOrvErrNone) {
    entry.rx.assign(rx, rx + rx_len);
  }
  AppendLog(std::move(entry));
  RaiseLine(raise);
  return err;
}

}  // namespace orv
