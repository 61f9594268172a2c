// A simulated ICM-45631 inertial unit on I2C or I3C: the identity, a soft reset that takes a
// number of reads to end (or never ends) and restores every register, the indirect 16-bit space
// behind the address and data ports (configuration registers and the motion engine's memory,
// with address auto-increment), the output registers, and the FIFO of 20-byte packets.
//
// The FIFO. While the accelerometer or the gyroscope runs (power modes in PWR_MGMT0, rates in
// their configuration registers) the chip makes one packet per period of the faster one: 20-bit
// accelerometer and gyroscope values (the high 16 bits, then a nibble each), the temperature
// word, and a 16-bit microsecond stamp of the chip's own clock, which runs at 1 + e of the host's
// (e the test sets; the packets come at the chip's rate, so 1 + e faster in host time). A sensor
// off, or slower than the other one, puts -524288 (no new reading) in the packets between its
// own. Packets go into the FIFO while FIFO_CONFIG0 streams and any FIFO_CONFIG3 enable is set;
// FIFO_CONFIG2 bit 7 flushes it; a full FIFO drops new packets. Interrupt status 0 (0x19) shows
// the FIFO full (bit 0) and at or above its watermark (bit 1) as packets come, and data ready
// (bit 2) only when the test raises it; status 1 (0x1A) shows wake-on-motion (bits 3-1) and
// engine events (bit 6). Every status register is cleared when read (a model choice). An event
// whose bit INT1_CONFIG0 or INT1_CONFIG1 routes raises interrupt line 1 (the base's line, as a
// GPIO controller's ConnectChip wires it).
//
// Time. Packets are made on the boot clock as it is when the chip is accessed or Update runs:
// on the test's stopped clock Advance moves the clock and the chip together, so a test makes
// exactly the packets (and the interrupts) it moves the clock over.
//
// The engine. An on-demand run (TEST_CTRL 0x20) leaves it busy for a number of reads of
// IPREG_MISC (idle bit 1), or for ever. A test (TEST_CTRL 0x21) is the self test when the self-
// test interrupt is unmasked in 0x3A: its done bit (0x3C bit 2) shows after a number of polls of
// 0x3C (or never), with the result byte at 0x0044 as the test set it; it is the self calibration
// when the self-calibration interrupt is unmasked: it ends when the test says
// (CompleteSelfCalibration), writing the measurements the test set into the engine's memory,
// the result at 0x0045, 0x3C bit 3 and status 1 bit 6. The wake-on-motion comparator and the
// low-g detector trip when the test says, while the chip has them on. The engine's constants and
// the gains are memory: recorded, never interpreted.
//
// Faults, beside the base's register-targeted ones: a FIFO count the test chooses for some
// reads, a read whose last packet header is 0x7F, a reset that never ends, an engine that never
// goes idle, a self test that never ends and another identity. On I3C the reset drops the
// dynamic address (ResetAddress), so a handle kept from before the reset fails.
//
// Written from the chip's register map only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_sample_clock.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up and inspection from the test.
class OrvSimIcm45631 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegAccelData = 0x00;
  static constexpr uint8_t kRegGyroData = 0x06;
  static constexpr uint8_t kRegTempData = 0x0C;
  static constexpr uint8_t kRegPwrMgmt0 = 0x10;
  static constexpr uint8_t kRegFifoCount = 0x12;
  static constexpr uint8_t kRegFifoData = 0x14;
  static constexpr uint8_t kRegInt1Config0 = 0x16;
  static constexpr uint8_t kRegInt1Config1 = 0x17;
  static constexpr uint8_t kRegInt1Config2 = 0x18;
  static constexpr uint8_t kRegIntStatus0 = 0x19;
  static constexpr uint8_t kRegIntStatus1 = 0x1A;
  static constexpr uint8_t kRegAccelConfig0 = 0x1B;
  static constexpr uint8_t kRegGyroConfig0 = 0x1C;
  static constexpr uint8_t kRegFifoConfig0 = 0x1D;
  static constexpr uint8_t kRegFifoConfig1_0 = 0x1E;
  static constexpr uint8_t kRegFifoConfig1_1 = 0x1F;
  static constexpr uint8_t kRegFifoConfig2 = 0x20;
  static constexpr uint8_t kRegFifoConfig3 = 0x21;
  static constexpr uint8_t kRegFifoConfig4 = 0x22;
  static constexpr uint8_t kRegWomConfig = 0x23;
  static constexpr uint8_t kRegEdmpOdr = 0x27;
  static constexpr uint8_t kRegEdmpCtrl0 = 0x29;
  static constexpr uint8_t kRegEdmpCtrl1 = 0x2A;
  static constexpr uint8_t kRegEdmpBufMgmt = 0x2B;
  static constexpr uint8_t kRegDriveConfig0 = 0x32;
  static constexpr uint8_t kRegDriveConfig1 = 0x33;
  static constexpr uint8_t kRegEdmpMask0 = 0x39;
  static constexpr uint8_t kRegEdmpMask1 = 0x3A;
  static constexpr uint8_t kRegEdmpStatus0 = 0x3B;
  static constexpr uint8_t kRegEdmpStatus1 = 0x3C;
  static constexpr uint8_t kRegWhoAmI = 0x72;
  static constexpr uint8_t kRegTestCtrl = 0x73;
  static constexpr uint8_t kRegIregAddrHigh = 0x7C;
  static constexpr uint8_t kRegIregAddrLow = 0x7D;
  static constexpr uint8_t kRegIregData = 0x7E;
  static constexpr uint8_t kRegReset = 0x7F;
  static constexpr uint8_t kWhoAmI = 0xE8;

  // Indirect addresses.
  static constexpr uint16_t kIregSelfTestConfig1 = 0x0038;
  static constexpr uint16_t kIregSelfTestConfig2 = 0x0039;
  static constexpr uint16_t kIregResults = 0x0044;
  static constexpr uint16_t kIregLowGParams = 0x013C;
  static constexpr uint16_t kIregEdmpMemEnd = 0x04C0;
  static constexpr uint16_t kIregEdmpIrqAddr = 0xA24F;
  static constexpr uint16_t kIregEdmpSp = 0xA255;
  static constexpr uint16_t kIregTimestampCtrl = 0xA258;
  static constexpr uint16_t kIregEdmpRouting = 0xA271;
  static constexpr uint16_t kIregEdmpTestRouting = 0xA273;
  static constexpr uint16_t kIregWomThreshold = 0xA27E;
  static constexpr uint16_t kIregMisc = 0xA297;
  static constexpr uint16_t kIregSramEnable = 0xA2A7;
  static constexpr uint16_t kIregGyroGainX = 0xA476;
  static constexpr uint16_t kIregGyroGainY = 0xA482;
  static constexpr uint16_t kIregGyroGainZ = 0xA48E;
  static constexpr uint16_t kIregGyroAaf = 0xA4A6;
  static constexpr uint16_t kIregGyroLpf = 0xA4AC;
  static constexpr uint16_t kIregAccelGainX = 0xA530;
  static constexpr uint16_t kIregAccelGainY = 0xA538;
  static constexpr uint16_t kIregAccelGainZ = 0xA540;
  static constexpr uint16_t kIregAccelAaf = 0xA57B;
  static constexpr uint16_t kIregAccelLpf = 0xA583;

  static constexpr size_t kPacketSize = 20;
  static constexpr size_t kDefaultCapacity = 104;
  static constexpr uint8_t kPacketHeader = 0x78;
  static constexpr int32_t kNoReading = -524288;
  static constexpr uint32_t kForever = UINT32_MAX;

  // Status bits.
  static constexpr uint8_t kStatus0Full = 0x01;
  static constexpr uint8_t kStatus0Threshold = 0x02;
  static constexpr uint8_t kStatus0DataReady = 0x04;
  static constexpr uint8_t kStatus1Wom = 0x0E;
  static constexpr uint8_t kStatus1Engine = 0x40;

  // One packet's readings: 20-bit accelerometer and gyroscope values, the temperature word, and
  // a time stamp in place of the chip clock's (when set).
  struct Reading {
    std::array<int32_t, 3> accel{};
    std::array<int32_t, 3> gyro{};
    int16_t temp = 0;
    std::optional<uint16_t> stamp;
  };
  // Packet n's readings (n counts every packet the chip made).
  using Source = std::function<Reading(uint64_t n)>;

  explicit OrvSimIcm45631(uint8_t who_am_i = kWhoAmI);

  // ---- Set-up ----
  // The identity WHO_AM_I answers (from the next reset on, and now).
  void SetWhoAmI(uint8_t value) { DefineReset(kRegWhoAmI, value); }
  // The output registers' raw words (accelerometer, gyroscope, temperature).
  void SetOutputs(std::array<int16_t, 3> accel, std::array<int16_t, 3> gyro, int16_t temp) ORV_EXCLUDES(model_mutex_);
  // The packets' readings; by default the output registers' words.
  void SetSource(Source source) ORV_EXCLUDES(model_mutex_);
  // The chip clock's error e: it runs at 1 + e of the host's clock.
  void SetClockError(double e) ORV_EXCLUDES(model_mutex_);
  void SetFifoCapacity(size_t packets) ORV_EXCLUDES(model_mutex_);
  // Reads of the reset register that show the reset running (1 by default); kForever: it never
  // ends.
  void SetResetBusyReads(uint32_t reads) ORV_EXCLUDES(model_mutex_);
  // Reads of IPREG_MISC after an on-demand run that show the engine busy (2 by default);
  // kForever: never idle.
  void SetIdleAfterReads(uint32_t reads) ORV_EXCLUDES(model_mutex_);
  // Polls of 0x3C after the self test started before its done bit shows (3 by default);
  // kForever: never.
  void SetSelfTestPolls(uint32_t polls) ORV_EXCLUDES(model_mutex_);
  // The result bytes the engine writes at the end of a self test (0x0044) and of a self
  // calibration (0x0045); 0 passes.
  void SetSelfTestResult(uint8_t result) ORV_EXCLUDES(model_mutex_);
  void SetSelfCalResult(uint8_t result) ORV_EXCLUDES(model_mutex_);
  // Bytes the engine writes at `addr` of its memory when a self calibration ends.
  void SetSelfCalMemory(uint16_t addr, std::vector<uint8_t> bytes) ORV_EXCLUDES(model_mutex_);
  // The next `reads` reads of the FIFO count answer `count`.
  void SetFifoCountFault(uint16_t count, uint32_t reads) ORV_EXCLUDES(model_mutex_);
  // The last whole packet of the next FIFO data read has the header 0x7F.
  void CorruptNextFifoRead() ORV_EXCLUDES(model_mutex_);

  // ---- Time and events ----
  // Makes the packets due by now, raising the line for what they set.
  void Update() ORV_EXCLUDES(model_mutex_);
  // Moves the test's stopped clock on by `ns`, then Update.
  void Advance(uint64_t ns) ORV_EXCLUDES(model_mutex_);
  // Sets status bits as their events do, raising the line where they are routed (or, with
  // `always`, in any case).
  void RaiseStatus(uint8_t status0, uint8_t status1, bool always = false) ORV_EXCLUDES(model_mutex_);
  // The wake-on-motion comparator trips (`bits` of status 1); false while it is off.
  bool TripWakeOnMotion(uint8_t bits = kStatus1Wom) ORV_EXCLUDES(model_mutex_);
  // The low-g detector sees a fall; false while the engine does not run it.
  bool TripFreeFall() ORV_EXCLUDES(model_mutex_);
  // The running self calibration ends; false when none runs.
  bool CompleteSelfCalibration() ORV_EXCLUDES(model_mutex_);

  // ---- Inspection ----
  uint8_t Ireg(uint16_t addr) ORV_EXCLUDES(model_mutex_);
  std::vector<uint8_t> IregBytes(uint16_t addr, size_t count) ORV_EXCLUDES(model_mutex_);
  void SetIreg(uint16_t addr, uint8_t value) ORV_EXCLUDES(model_mutex_);
  size_t FifoPackets() ORV_EXCLUDES(model_mutex_);
  // Packets made so far, and those a full FIFO dropped.
  uint64_t Produced() ORV_EXCLUDES(model_mutex_);
  uint64_t DroppedPackets() ORV_EXCLUDES(model_mutex_);
  // Soft resets so far.
  uint32_t Resets() ORV_EXCLUDES(model_mutex_);
  // Whether a test runs: 0 none, 1 self test, 2 self calibration.
  int RunningTest() ORV_EXCLUDES(model_mutex_);
  // The host time a packet made now is stamped with (the chip's stamp aside).
  uint64_t host_period_ns() ORV_EXCLUDES(model_mutex_);

  // ---- Bus side ----
  bool FramesI2c() const override { return true; }
  // The FIFO data port streams packet bytes; every other transfer is the base's.
  OrvErr I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) override
      ORV_EXCLUDES(model_mutex_);

 private:
  using Packet = std::array<uint8_t, kPacketSize>;

  // Registers at reset and in the set-up above.
  void DefineReset(uint8_t reg, uint8_t value);
  void DefineIregReset(uint16_t addr, uint8_t value);
  // The register's value as the hooks keep it.
  uint8_t Reg(uint8_t reg) const ORV_REQUIRES(model_mutex_) { return regs_[reg]; }
  void OnWrite(uint8_t reg, uint8_t value, Regs& regs) ORV_REQUIRES(model_mutex_);
  uint8_t OnRead(uint8_t reg) ORV_REQUIRES(model_mutex_);
  void ResetLocked(Regs& regs) ORV_REQUIRES(model_mutex_);
  void IregWriteLocked(uint8_t value) ORV_REQUIRES(model_mutex_);
  uint8_t IregReadLocked() ORV_REQUIRES(model_mutex_);
  void OnTestCtrl(uint8_t value) ORV_REQUIRES(model_mutex_);
  // The period of a configuration register's rate code, in the chip's time.
  static uint64_t CodePeriodNs(uint8_t code);
  // Production restarts at `now_ns` at the rate the registers set, after what was due.
  void RestartLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  // Makes the packets due by `now_ns`; whether routed events came.
  bool FillLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  Packet MakePacketLocked(uint64_t n, uint64_t k) ORV_REQUIRES(model_mutex_);
  // Sets status bits; whether they are routed to line 1.
  bool SetStatusLocked(uint8_t status0, uint8_t status1) ORV_REQUIRES(model_mutex_);
  bool FifoTakesLocked() const ORV_REQUIRES(model_mutex_);
  uint16_t WatermarkLocked() const ORV_REQUIRES(model_mutex_);
  // Raised once outside the model's lock (and inside a hook after the transaction).
  void RaiseLine(bool raise);

  // Guards the model's state below. Taken inside the base's register lock (by the hooks), never
  // around a call into the base.
  OrvMutex model_mutex_;
  // The registers as last written (the hooks keep them, so the time-driven part needs no
  // register read), and their values at reset.
  Regs regs_ ORV_GUARDED_BY(model_mutex_) = {};
  Regs reset_regs_ ORV_GUARDED_BY(model_mutex_) = {};
  std::vector<uint8_t> ireg_ ORV_GUARDED_BY(model_mutex_);
  std::map<uint16_t, uint8_t> ireg_reset_ ORV_GUARDED_BY(model_mutex_);
  uint16_t ireg_addr_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::array<uint8_t, 14> outputs_ ORV_GUARDED_BY(model_mutex_) = {};
  Source source_ ORV_GUARDED_BY(model_mutex_);
  double clock_error_ ORV_GUARDED_BY(model_mutex_) = 0.0;
  // Production: the packets made so far at the current rate, the chip's period and its stamp
  // clock at the start of the run.
  OrvSimSampleClock packets_ ORV_GUARDED_BY(model_mutex_);
  uint64_t made_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t run_first_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t chip_period_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t accel_every_ ORV_GUARDED_BY(model_mutex_) = 0;  // 0: off
  uint64_t gyro_every_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t chip_ns_at_run_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t chip_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::deque<Packet> fifo_ ORV_GUARDED_BY(model_mutex_);
  size_t read_pos_ ORV_GUARDED_BY(model_mutex_) = 0;
  size_t capacity_ ORV_GUARDED_BY(model_mutex_) = kDefaultCapacity;
  uint64_t dropped_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t status0_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t status1_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t edmp_status0_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t edmp_status1_ ORV_GUARDED_BY(model_mutex_) = 0;
  // Faults and timings.
  uint32_t reset_busy_reads_ ORV_GUARDED_BY(model_mutex_) = 1;
  uint32_t reset_busy_left_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t resets_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t idle_after_reads_ ORV_GUARDED_BY(model_mutex_) = 2;
  uint32_t busy_left_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t self_test_polls_ ORV_GUARDED_BY(model_mutex_) = 3;
  uint32_t polls_left_ ORV_GUARDED_BY(model_mutex_) = 0;
  int test_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t self_test_result_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t self_cal_result_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::map<uint16_t, std::vector<uint8_t>> self_cal_memory_ ORV_GUARDED_BY(model_mutex_);
  uint16_t count_fault_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t count_fault_reads_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool corrupt_next_read_ ORV_GUARDED_BY(model_mutex_) = false;
  uint8_t fifo_count_high_ ORV_GUARDED_BY(model_mutex_) = 0;
};

}  // namespace orv
