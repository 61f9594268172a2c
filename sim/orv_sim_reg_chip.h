// A simulated chip that is mostly a register file, the model every driver is tested against: 256
// byte registers with reset values, auto-incrementing block reads and writes, read-only and
// write-1-to-clear masks, per-register read and write hooks (FIFOs, status cleared on read,
// command registers), configurable common-command answers, a bounded transaction log of every
// transfer however it was framed, faults aimed at a register, and an interrupt line that a hook
// may drive. The bus side is byte-framed and independent of the bus: the simulated I2C controller
// calls Transfer and Ccc, the simulated SPI controller turns its frames into ReadRegs and
// WriteRegs. A chip whose data ports do not advance the register address (a FIFO port read in a
// burst) answers whole transfers itself: FramesI2c / I2cTransfer and FramesSpi / SpiTransfer.
//
// A model is written from its chip's register map alone, never from a driver's headers, so a
// driver that gets a register wrong fails its tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "bus/orv_i2c_mgr.h"
#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up and inspection from the test.
// Hooks run with the chip's lock held and change the registers only through `regs`; a hook may
// call SetIrq, whose edge is raised once the lock is released.
class OrvSimRegChip {
 public:
  using Regs = std::array<uint8_t, 256>;
  // The byte a read of `reg` returns (after the hook may have changed `regs`, e.g. cleared a
  // status).
  using ReadHook = std::function<uint8_t(Regs& regs, uint8_t reg)>;
  // Runs after `value` (masked) was stored in `regs[reg]`.
  using WriteHook = std::function<void(Regs& regs, uint8_t reg, uint8_t value)>;
  // Asked first about every common command: kOrvErrUnsupported leaves it to the chip's own
  // answers, anything else is the command's result (kOrvErrIo is a NACK).
  using CccHook = std::function<OrvErr(uint8_t code, bool is_write, uint8_t* buf, size_t len)>;
  using IrqLine = std::function<void(bool asserted)>;
  // Returns an I3C chip to its static address; set by the controller it sits on.
  using AddrReset = std::function<void()>;

  // One bus transaction as the chip saw it.
  struct LogEntry {
    bool ccc;
    uint8_t code;  // the command code; for a transfer 0
    bool is_write;
    std::vector<uint8_t> tx;  // the bytes written (a command's data when writing)
    std::vector<uint8_t> rx;  // the bytes answered
    OrvErr result;
    // A write that came sooner after the chip's previous write than the chip allows (chips that
    // say so; the write still takes effect).
    bool too_soon = false;
  };

  // How many transactions the log keeps, the newest: a chip polled for as long as a host runs
  // must not grow it without end.
  static constexpr size_t kMaxLog = 4096;

  OrvSimRegChip() = default;
  virtual ~OrvSimRegChip() = default;
  OrvSimRegChip(const OrvSimRegChip&) = delete;
  OrvSimRegChip& operator=(const OrvSimRegChip&) = delete;

  // ---- Set-up by the test or a chip model ----
  // The value a register takes at construction and at Reset.
  void SetResetValue(uint8_t reg, uint8_t value) ORV_EXCLUDES(mutex_);
  // Bits set in `mask` keep their value on writes.
  void SetReadOnlyMask(uint8_t reg, uint8_t mask) ORV_EXCLUDES(mutex_);
  // Bits set in `mask` are cleared by writing 1 and kept by writing 0.
  void SetWriteOneToClearMask(uint8_t reg, uint8_t mask) ORV_EXCLUDES(mutex_);
  void SetReadHook(uint8_t reg, ReadHook hook) ORV_EXCLUDES(mutex_);
  void SetWriteHook(uint8_t reg, WriteHook hook) ORV_EXCLUDES(mutex_);
  void SetCccHook(CccHook hook) ORV_EXCLUDES(mutex_);
  void SetIrqLine(IrqLine line) ORV_EXCLUDES(mutex_);
  // Set by the I3C controller the chip sits on; a chip's reset that drops its dynamic address
  // calls ResetAddress.
  void SetAddrReset(AddrReset reset) ORV_EXCLUDES(mutex_);
  // Registers back to their reset values; the log and the faults stay.
  void Reset() ORV_EXCLUDES(mutex_);

  // ---- Test side: registers as the chip holds them, no hooks, masks or log ----
  uint8_t Peek(uint8_t reg) ORV_EXCLUDES(mutex_);
  void Poke(uint8_t reg, uint8_t value) ORV_EXCLUDES(mutex_);
  // Drives the interrupt line, outside the lock so that the line may call back into the chip:
  // from a hook the edge is raised once the transaction that ran the hook has ended.
  void SetIrq(bool asserted);
  // The chip forgets its I3C dynamic address and answers at its static one again (nothing for a
  // plain I2C chip); from a hook too.
  void ResetAddress();

  // ---- Faults ----
  // The next `times` transactions that access register `reg` (read or write it, within a block
  // or as a port) fail with `err` (kOrvErrIo is a NACK) and change nothing; 0 times turns it off.
  // With `after`, that many accesses of it pass first (a read failing in the middle of a drain).
  void FailRegister(uint8_t reg, uint32_t times, OrvErr err, uint32_t after = 0) ORV_EXCLUDES(mutex_);
  // The (n+1)-th bus transaction from now fails with `err` and changes nothing; a negative n
  // turns it off.
  void FailTransferAfter(long n, OrvErr err) ORV_EXCLUDES(mutex_);
  // A silent chip NACKs everything (kOrvErrIo) until it speaks again.
  void SetSilent(bool silent) ORV_EXCLUDES(mutex_);

  // ---- Log ----
  // The newest kMaxLog transactions, oldest first.
  std::vector<LogEntry> Log() ORV_EXCLUDES(mutex_);
  void ClearLog() ORV_EXCLUDES(mutex_);
  // Transactions the log let go of since the last ClearLog.
  uint64_t LogDropped() ORV_EXCLUDES(mutex_);
  // The maximum read length agreed by SETMRL (64 before any).
  uint16_t max_read_len() ORV_EXCLUDES(mutex_);
  // The last DISEC byte, 0 before any.
  uint8_t disabled_events() ORV_EXCLUDES(mutex_);

  // ---- Bus side ----
  // One write-then-read transaction: the first written byte selects the register, the rest are
  // written from there on, then `rx_len` bytes are read from the register after the last one
  // written (or the selected one); both wrap at 255. Nothing written reads from where the last
  // transaction left off.
  OrvErr Transfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) ORV_EXCLUDES(mutex_);
  // One common command addressed to the chip: the hook first, then the chip's own answers to
  // SETDASA, DISEC, SETMRL, GETMRL and GETSTATUS; any other is refused with kOrvErrIo.
  OrvErr Ccc(uint8_t code, bool is_write, uint8_t* buf, size_t len) ORV_EXCLUDES(mutex_);
  // Block access from `reg` on, through masks and hooks, for a framing adapter (e.g. SPI). Not
  // logged and not faulted: the adapter decides what one transaction is and calls BeginTransaction.
  void WriteRegs(uint8_t reg, const uint8_t* data, size_t len) ORV_EXCLUDES(mutex_);
  void ReadRegs(uint8_t reg, uint8_t* buf, size_t len) ORV_EXCLUDES(mutex_);
  // Counts one transaction, which accesses `count` registers from `reg` on (1 for a port), against
  // the faults: kOrvErrNone when it may go on.
  OrvErr BeginTransaction(uint8_t reg, size_t count) ORV_EXCLUDES(mutex_);
  // The adapter's record of one transaction it framed.
  void AppendLog(LogEntry entry) ORV_EXCLUDES(mutex_);
  // A chip that frames its transfers itself (a data port that does not advance, timing checks)
  // says so here and answers each whole transfer; the simulated controllers frame the others.
  virtual bool FramesI2c() const { return false; }
  virtual OrvErr I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) {
    return kOrvErrUnsupported;
  }
  virtual bool FramesSpi() const { return false; }
  virtual OrvErr SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) { return kOrvErrUnsupported; }

 private:
  struct RegisterFault {
    uint8_t reg;
    uint32_t times;
    OrvErr err;
    uint32_t after;
  };
  // Holds the lock for a transaction or a hook's access, and raises the edges that hooks asked
  // for once it is released.
  class ORV_SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(OrvSimRegChip* chip) ORV_ACQUIRE(chip->mutex_);
    ~Locked() ORV_RELEASE();

   private:
    OrvSimRegChip* chip_;
    OrvSimRegChip* outer_;
  };

  OrvErr BeginTransactionLocked(uint8_t reg, size_t count) ORV_REQUIRES(mutex_);
  void WriteRegsLocked(uint8_t reg, const uint8_t* data, size_t len) ORV_REQUIRES(mutex_);
  void ReadRegsLocked(uint8_t reg, uint8_t* buf, size_t len) ORV_REQUIRES(mutex_);
  void Record(bool ccc, uint8_t code, bool is_write, const uint8_t* tx, size_t tx_len, const uint8_t* rx, size_t rx_len,
              OrvErr result) ORV_REQUIRES(mutex_);

  // Guards everything below.
  OrvMutex mutex_;
  Regs regs_ ORV_GUARDED_BY(mutex_) = {};
  Regs reset_ ORV_GUARDED_BY(mutex_) = {};
  Regs read_only_ ORV_GUARDED_BY(mutex_) = {};
  Regs w1c_ ORV_GUARDED_BY(mutex_) = {};
  std::array<ReadHook, 256> read_hooks_ ORV_GUARDED_BY(mutex_);
  std::array<WriteHook, 256> write_hooks_ ORV_GUARDED_BY(mutex_);
  CccHook ccc_hook_ ORV_GUARDED_BY(mutex_);
  IrqLine irq_line_ ORV_GUARDED_BY(mutex_);
  AddrReset addr_reset_ ORV_GUARDED_BY(mutex_);
  uint8_t pointer_ ORV_GUARDED_BY(mutex_) = 0;
  long fail_after_ ORV_GUARDED_BY(mutex_) = -1;
  OrvErr fail_err_ ORV_GUARDED_BY(mutex_) = kOrvErrIo;
  bool silent_ ORV_GUARDED_BY(mutex_) = false;
  uint16_t max_read_len_ ORV_GUARDED_BY(mutex_) = 64;
  uint8_t disabled_events_ ORV_GUARDED_BY(mutex_) = 0;
  std::vector<RegisterFault> register_faults_ ORV_GUARDED_BY(mutex_);
  std::deque<LogEntry> log_ ORV_GUARDED_BY(mutex_);
  uint64_t log_dropped_ ORV_GUARDED_BY(mutex_) = 0;
  // Edges that hooks asked for while the lock was held, raised after it.
  std::vector<bool> pending_irqs_ ORV_GUARDED_BY(mutex_);
};

}  // namespace orv
