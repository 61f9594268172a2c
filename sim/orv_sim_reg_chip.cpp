/*
 * Models a chip as a file of byte registers with masks, hooks, injected faults and a log of its
 * bus traffic. Transfer and Ccc carry out whole bus operations: under one hold of mutex_ they ask
 * BeginTransactionLocked whether to fail, act, and record the outcome. Register hooks run inside a
 * Locked scope, so interrupt edges they raise are queued and delivered once the lock is released.
 * BeginTransaction, WriteRegs, ReadRegs and AppendLog offer the same steps singly, each under its
 * own lock.
 */
#include "sim/orv_sim_reg_chip.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orv {

namespace {

// The chip whose lock this thread holds, so that SetIrq from a hook queues its edge.
thread_local OrvSimRegChip* t_locked_chip = nullptr;

}  // namespace

// outer_ keeps the chip this thread was already inside, so a hook of one chip can access another
// and the marker is put back afterwards.
OrvSimRegChip::Locked::Locked(OrvSimRegChip* chip) : chip_(chip), outer_(t_locked_chip) {
  chip->mutex_.Lock();
  t_locked_chip = chip;
}

OrvSimRegChip::Locked::~Locked() {
  std::vector<bool> edges;
  // The edges and the line are taken while the lock still protects them, but the line is called
  // after the unlock, in the order the edges were raised. It can then access this chip without
  // deadlock, and as the marker is already restored, a SetIrq from it is not queued behind this
  // scope.
  edges.swap(chip_->pending_irqs_);
  IrqLine line = edges.empty() ? IrqLine() : chip_->irq_line_;
  t_locked_chip = outer_;
  chip_->mutex_.Unlock();
  for (bool asserted : edges) {
    if (line) {
      line(asserted);
    }
  }
}

void OrvSimRegChip::SetResetValue(uint8_t reg, uint8_t value) {
  OrvLockGuard lock(mutex_);
  reset_[reg] = value;
  // The live register changes too, so the value holds without a Reset.
  regs_[reg] = value;
}

void OrvSimRegChip::SetReadOnlyMask(uint8_t reg, uint8_t mask) {
  OrvLockGuard lock(mutex_);
  read_only_[reg] = mask;
}

void OrvSimRegChip::SetWriteOneToClearMask(uint8_t reg, uint8_t mask) {
  OrvLockGuard lock(mutex_);
  w1c_[reg] = mask;
}

void OrvSimRegChip::SetReadHook(uint8_t reg, ReadHook hook) {
  OrvLockGuard lock(mutex_);
  read_hooks_[reg] = std::move(hook);
}

void OrvSimRegChip::SetWriteHook(uint8_t reg, WriteHook hook) {
  OrvLockGuard lock(mutex_);
  write_hooks_[reg] = std::move(hook);
}

void OrvSimRegChip::SetCccHook(CccHook hook) {
  OrvLockGuard lock(mutex_);
  ccc_hook_ = std::move(hook);
}

void OrvSimRegChip::SetIrqLine(IrqLine line) {
  OrvLockGuard lock(mutex_);
  irq_line_ = std::move(line);
}

void OrvSimRegChip::SetAddrReset(AddrReset reset) {
  OrvLockGuard lock(mutex_);
  addr_reset_ = std::move(reset);
}

void OrvSimRegChip::ResetAddress() ORV_NO_THREAD_SAFETY_ANALYSIS {
  // A hook of this chip holds its lock already.
  AddrReset reset;
  if (t_locked_chip == this) {
    reset = addr_reset_;
  } else {
    OrvLockGuard lock(mutex_);
    reset = addr_reset_;
  }
  // Outside a hook the callback runs unlocked; from a hook of this chip it runs with the lock
  // still held, so it must not lock this chip again.
  if (reset) {
    reset();
  }
}

// Restores the registers and the pointer only; hooks, masks, armed faults, the log and the values
// set by common commands stay.
void OrvSimRegChip::Reset() {
  OrvLockGuard lock(mutex_);
  regs_ = reset_;
  pointer_ = 0;
}

uint8_t OrvSimRegChip::Peek(uint8_t reg) {
  OrvLockGuard lock(mutex_);
  return regs_[reg];
}

// Bypasses the masks and the write hook, so a test can set read-only bits. Hooks use the array
// they are given instead, because the lock is already held.
void OrvSimRegChip::Poke(uint8_t reg, uint8_t value) {
  OrvLockGuard lock(mutex_);
  regs_[reg] = value;
}

void OrvSimRegChip::SetIrq(bool asserted) ORV_NO_THREAD_SAFETY_ANALYSIS {
  if (t_locked_chip == this) {
    // A hook of this chip, on the thread that holds its lock.
    pending_irqs_.push_back(asserted);
    return;
  }
  IrqLine line;
  {
    OrvLockGuard lock(mutex_);
    line = irq_line_;
  }
  if (line) {
    line(asserted);
  }
}

// Replaces any earlier fault on the register; `times` of 0 just removes it. With `times` 2 and
// `after` 1, the first access passes, the next two fail and later ones pass.
void OrvSimRegChip::FailRegister(uint8_t reg, uint32_t times, OrvErr err, uint32_t after) {
  OrvLockGuard lock(mutex_);
  std::erase_if(register_faults_, [reg](const RegisterFault& f) { return f.reg == reg; });
  if (times != 0) {
    register_faults_.push_back({reg, times, err, after});
  }
}

void OrvSimRegChip::FailTransferAfter(long n, OrvErr err) {
  OrvLockGuard lock(mutex_);
  // With n = 2 two transactions pass and the third fails, once; any negative n disarms the fault.
  fail_after_ = n < 0 ? -1 : n;
  fail_err_ = err;
}

void OrvSimRegChip::SetSilent(bool silent) {
  OrvLockGuard lock(mutex_);
  silent_ = silent;
}

std::vector<OrvSimRegChip::LogEntry> OrvSimRegChip::Log() {
  OrvLockGuard lock(mutex_);
  return std::vector<LogEntry>(log_.begin(), log_.end());
}

void OrvSimRegChip::ClearLog() {
  OrvLockGuard lock(mutex_);
  log_.clear();
  log_dropped_ = 0;
}

uint64_t OrvSimRegChip::LogDropped() {
  OrvLockGuard lock(mutex_);
  return log_dropped_;
}

uint16_t OrvSimRegChip::max_read_len() {
  OrvLockGuard lock(mutex_);
  return max_read_len_;
}

uint8_t OrvSimRegChip::disabled_events() {
  OrvLockGuard lock(mutex_);
  return disabled_events_;
}

OrvErr OrvSimRegChip::BeginTransaction(uint8_t reg, size_t count) {
  OrvLockGuard lock(mutex_);
  return BeginTransactionLocked(reg, count);
}

// The checks go from widest to narrowest, and a transaction refused by one leaves the counters of
// the later ones untouched: a silent chip uses up no armed fault.
OrvErr OrvSimRegChip::BeginTransactionLocked(uint8_t reg, size_t count) {
  if (silent_) {
    return kOrvErrIo;
  }
  if (fail_after_ == 0) {
    fail_after_ = -1;
    return fail_err_;
  }
  if (fail_after_ > 0) {
    --fail_after_;
  }
  for (RegisterFault& f : register_faults_) {
    // The registers wrap at 255 as the accesses do.
    const size_t offset = static_cast<uint8_t>(f.reg - reg);
    if (f.times != 0 && offset < count) {
      if (f.after != 0) {
        f.after--;
        continue;
      }
      f.times--;
      return f.err;
    }
  }
  return kOrvErrNone;
}

void OrvSimRegChip::AppendLog(LogEntry entry) {
  OrvLockGuard lock(mutex_);
  // A full log gives up its oldest entry, and the counter tells a test that the log is no longer
  // complete.
  if (log_.size() == kMaxLog) {
    log_.pop_front();
    log_dropped_++;
  }
  log_.push_back(std::move(entry));
}

void OrvSimRegChip::WriteRegs(uint8_t reg, const uint8_t* data, size_t len) {
  Locked lock(this);
  WriteRegsLocked(reg, data, len);
}

void OrvSimRegChip::ReadRegs(uint8_t reg, uint8_t* buf, size_t len) {
  Locked lock(this);
  ReadRegsLocked(reg, buf, len);
}

void OrvSimRegChip::WriteRegsLocked(uint8_t reg, const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; ++i, ++reg) {
    const uint8_t ro = read_only_[reg];
    // A bit in both masks counts as read-only.
    const uint8_t w1c = w1c_[reg] & ~ro;
    const uint8_t plain = static_cast<uint8_t>(~(ro | w1c));
    // Read-only bits keep their value, plain bits take the new one, and write-one-to-clear bits
    // survive only where a 0 is written. With read-only 0x80, clear mask 0x01 and the register at
    // 0x81, writing 0x03 leaves 0x82.
    uint8_t value = static_cast<uint8_t>((regs_[reg] & ro) | (data[i] & plain));
    value |= static_cast<uint8_t>(regs_[reg] & w1c & ~data[i]);
    regs_[reg] = value;
    // The hook runs after the store and gets the merged value, not the byte from the bus. Its
    // changes to the registers are seen by the later bytes of the same burst.
    if (write_hooks_[reg]) {
      write_hooks_[reg](regs_, reg, value);
    }
  }
  pointer_ = reg;
}

void OrvSimRegChip::ReadRegsLocked(uint8_t reg, uint8_t* buf, size_t len) {
  for (size_t i = 0; i < len; ++i, ++reg) {
    // A hook's result goes to the reader only; the stored register changes only if the hook writes
    // it.
    buf[i] = read_hooks_[reg] ? read_hooks_[reg](regs_, reg) : regs_[reg];
  }
  pointer_ = reg;
}

// The caller holds mutex_. Read data is logged only on success, since a failed operation may not
// have filled the buffer.
void OrvSimRegChip::Record(bool ccc, uint8_t code, bool is_write, const uint8_t* tx, size_t tx_len, const uint8_t* rx,
                           size_t rx_len, OrvErr result) {
  LogEntry entry{ccc, code, is_write, {}, {}, result, false};
  if (tx != nullptr) {
    entry.tx.assign(tx, tx + tx_len);
  }
  if (rx != nullptr && result == kOrvErrNone) {
    entry.rx.assign(rx, rx + rx_len);
  }
  if (log_.size() == kMaxLog) {
    log_.pop_front();
    log_dropped_++;
  }
  log_.push_back(std::move(entry));
}

OrvErr OrvSimRegChip::Transfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) {
  Locked lock(this);
  // The registers it writes from the first one on and reads after them; a bare register selection
  // counts as an access of that register.
  const uint8_t first = tx_len != 0 ? tx[0] : pointer_;
  // Three bytes sent (address 0x10 and two values) with three read cover five registers,
  // 0x10..0x14, so a fault on any of them fails the whole transfer.
  const size_t count = std::max<size_t>(1, (tx_len != 0 ? tx_len - 1 : 0) + rx_len);
  OrvErr err = BeginTransactionLocked(first, count);
  // A refused transfer changes neither the registers nor the pointer, but is still logged.
  if (err == kOrvErrNone) {
    if (tx_len != 0) {
      pointer_ = tx[0];
      WriteRegsLocked(static_cast<uint8_t>(tx[0]), tx + 1, tx_len - 1);
    }
    // The pointer stands just past the last byte written, or at the selected register if only an
    // address was sent; with nothing sent, the read goes on where the last access ended.
    ReadRegsLocked(pointer_, rx, rx_len);
  }
  Record(false, 0, tx_len != 0, tx, tx_len, rx, rx_len, err);
  return err;
}

OrvErr OrvSimRegChip::Ccc(uint8_t code, bool is_write, uint8_t* buf, size_t len) {
  OrvLockGuard lock(mutex_);
  // A common command accesses no register.
  OrvErr err = BeginTransactionLocked(0, 0);
  if (err == kOrvErrNone && ccc_hook_) {
    err = ccc_hook_(code, is_write, buf, len);
  } else if (err == kOrvErrNone) {
    err = kOrvErrUnsupported;
  }
  // Reached without a hook, or when the hook declines the command by returning kOrvErrUnsupported;
  // any other result of the hook is final.
  if (err == kOrvErrUnsupported) {
    err = kOrvErrNone;
    if (code == kOrvI3cCccSetdasa && is_write && len == 1) {
      // The controller moves the chip to its new address.
    } else if (code == kOrvI3cCccDisec && is_write && len == 1) {
      disabled_events_ = buf[0];
    } else if (code == kOrvI3cCccSetmrl && is_write && len >= 2) {
      // The length travels high byte first: 0x01, 0x00 means 256.
      max_read_len_ = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    } else if (code == kOrvI3cCccGetmrl && !is_write && len >= 2) {
      buf[0] = static_cast<uint8_t>(max_read_len_ >> 8);
      buf[1] = static_cast<uint8_t>(max_read_len_);
    } else if (code == kOrvI3cCccGetstatus && !is_write && len >= 2) {
      std::memset(buf, 0, len);
    } else {
      err = kOrvErrIo;
    }
  }
  Record(true, code, is_write, is_write ? buf : nullptr, len, is_write ? nullptr : buf, len, err);
  return err;
}

}  // namespace orv
