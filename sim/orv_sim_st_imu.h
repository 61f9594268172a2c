// What the simulated ST inertial units share beyond their register maps: the accelerometer,
// gyroscope and temperature producing samples in time on the oscillator's grid at the rates their
// registers set, the data registers (0x20 temperature, 0x22 gyroscope, 0x28 accelerometer) and
// STATUS_REG 0x1E (a sensor's data-ready bit is set by a new sample and cleared by reading its data
// registers), the self test's offset, the wake-up, sleep and free-fall events latched in the
// chip's WAKE_UP_SRC while TAP_CFG0 latches them (bit 0; cleared by their read where the chip's
// clear-on-read bit is set too), the FIFO of 7-byte tagged words read from 0x78 (gyroscope 1,
// accelerometer 2, temperature 3, timestamp 4, configuration change 5, each with its time slot's
// counter) under FIFO_CTRL1..4 at 0x07, with its status at the chip's FIFO_STATUS1/2, in FIFO mode
// (stops when full) or continuous mode (overwrites), with a capacity the test sets; the 32-bit
// timestamp counter at 0x40 ticking at the chip's tick; the software reset in CTRL3 0x12, busy for
// a number of reads the test chooses (or for ever); and INT1, driven as INT1_CTRL 0x0D (data ready
// 0x01 and 0x02, FIFO watermark 0x08, FIFO full 0x20) and MD1_CFG 0x5E (free fall 0x10, wake-up
// 0x20, sleep 0x80, while the chip enables its embedded interrupts) route it, after a latency and
// jitter the test sets.
//
// Time: the chip follows the boot clock. On a stopped clock Advance moves it, producing every
// sample, word and edge at its time; on a running one Tick catches up (a board's scene calls it).
// Samples come on one grid, as the chip's one oscillator makes them: a sensor at any rate samples
// at whole multiples of its period from 0.
//
// Sample n of a sensor (counted over its whole life) is what its source says for n, or a physical
// value in the range its register selects. The accelerometer and the gyroscope batch every sample
// they produce while their batch rate is set (FIFO_CTRL3: accelerometer bits 3..0, gyroscope bits
// 7..4); the temperature at its batch rate (FIFO_CTRL4 bits 5..4). A word of a sensor stands in
// its time slot, counted on (across rate changes) at the fastest batched sensor's rate; a
// timestamp word follows every slot of that sensor the decimation of FIFO_CTRL4 bits 7..6 picks
// (1, 8 or 32) while the chip runs its counter; a change of a rate code (CTRL1, CTRL2 or
// FIFO_CTRL3) while the FIFO batches adds a word with both rate codes.
//
// The FIFO port does not advance: a burst from 0x78 reads FIFO words (FramesI2c).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_sample_clock.h"
#include "sim/orv_sim_st_imu_parts.h"

namespace orv {

// What sets one ST chip apart in the shared parts.
struct OrvSimStImuTraits {
  uint8_t who_am_i;
  uint8_t ctrl3_default;
  // FIFO_STATUS1 (FIFO_STATUS2 after it) and the bits of the count's high part in FIFO_STATUS2.
  uint8_t fifo_status_reg;
  uint8_t count_high_mask;
  uint8_t wake_up_src_reg;
  // TAP_CFG0's bit that clears the latched events on their read.
  uint8_t clear_on_read;
  double tick_ns;
  size_t default_capacity;
};

// Any thread: the bus side from the driver's threads, the set-up, time and read-backs from the
// test or a board's scene.
class OrvSimStImu : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegFifoCtrl1 = 0x07;
  static constexpr uint8_t kRegFifoCtrl2 = 0x08;
  static constexpr uint8_t kRegFifoCtrl3 = 0x09;
  static constexpr uint8_t kRegFifoCtrl4 = 0x0A;
  static constexpr uint8_t kRegInt1Ctrl = 0x0D;
  static constexpr uint8_t kRegWhoAmI = 0x0F;
  static constexpr uint8_t kRegCtrl3 = 0x12;
  static constexpr uint8_t kRegStatus = 0x1E;
  static constexpr uint8_t kRegOutTemp = 0x20;
  static constexpr uint8_t kRegOutGyro = 0x22;
  static constexpr uint8_t kRegOutAccel = 0x28;
  static constexpr uint8_t kRegTimestamp = 0x40;
  static constexpr uint8_t kRegTapCfg0 = 0x56;
  static constexpr uint8_t kRegWakeUpThs = 0x5B;
  static constexpr uint8_t kRegWakeUpDur = 0x5C;
  static constexpr uint8_t kRegFreeFall = 0x5D;
  static constexpr uint8_t kRegMd1Cfg = 0x5E;
  static constexpr uint8_t kRegFifoData = 0x78;
  static constexpr size_t kWordSize = 7;

  enum Sensor : size_t { kAcc = 0, kGyr = 1, kTemp = 2 };
  // WAKE_UP_SRC's events.
  enum Event : uint8_t { kWakeUp = 0x08 | 0x01, kSleep = 0x10, kFreeFall = 0x20 };
  using Vec = std::array<int16_t, 3>;
  using Source = std::function<Vec(uint64_t n)>;
  // m/s^2, rad/s, or degrees C in the first value.
  using Si = std::array<double, 3>;
  using Word = std::array<uint8_t, kWordSize>;

  // ---- Set-up ----
  void SetSource(Sensor sensor, Source source) ORV_EXCLUDES(model_mutex_);
  void SetVector(Sensor sensor, Vec v) {
    SetSource(sensor, [v](uint64_t) { return v; });
  }
  // Every later sample measures `value`, in words of the range set when it is read (clamped).
  void SetPhysical(Sensor sensor, Si value) ORV_EXCLUDES(model_mutex_);
  // Added to the accelerometer's (or gyroscope's) words while the chip selects its self test.
  void SetSelfTestOffset(Sensor sensor, Vec offset) ORV_EXCLUDES(model_mutex_);
  // The counter reads `ticks` now and runs on from there.
  void SetTicks(uint32_t ticks) ORV_EXCLUDES(model_mutex_);
  void SetFifoCapacity(size_t words) ORV_EXCLUDES(model_mutex_);
  // The reset bit reads set for `reads` reads after a reset; -1: for ever.
  void SetResetReads(int reads) ORV_EXCLUDES(model_mutex_);
  // INT1 edges come `latency_ns` plus up to `jitter_ns` (uniform, from `seed`) after their cause.
  void SetIntLatency(uint64_t latency_ns, uint64_t jitter_ns, uint32_t seed = 1) ORV_EXCLUDES(model_mutex_);
  // A drain that runs late: after each FIFO status read answers (with the count as the read
  // began) the settable clock moves on by `ns`, as if the reader were held up before its next step.
  void SetStatusReadDelay(uint64_t ns) ORV_EXCLUDES(model_mutex_);
  // Run after each edge Advance raises, before it moves the clock on (a test waits there for the
  // driver to have handled it).
  void SetEdgeSettle(std::function<void()> settle) ORV_EXCLUDES(model_mutex_);
  // Run after each move of the clock Advance makes (a test whose timers run on the clock waits
  // there for the work they queued, so that it runs at the time they were due).
  void SetStepSettle(std::function<void()> settle) ORV_EXCLUDES(model_mutex_);
  // An embedded-function event now: latched in WAKE_UP_SRC while the accelerometer runs and TAP_CFG0
  // latches, and an edge when MD1_CFG routes it. Delivered by the next Advance or Tick.
  void TriggerEvent(Event event) ORV_EXCLUDES(model_mutex_);

  // ---- Time ----
  // Moves the stopped boot clock on by `ns`, through every edge on the way (or until a settle that
  // moves the clock itself takes it past the end).
  void Advance(uint64_t ns) ORV_EXCLUDES(model_mutex_);
  // Catches up with the clock and raises the edges due.
  void Tick() ORV_EXCLUDES(model_mutex_);

  // ---- Reading back ----
  uint64_t Produced(Sensor sensor) ORV_EXCLUDES(model_mutex_);
  // When sample `n` of `sensor` was taken (0: not yet, or unknown).
  uint64_t SampleTimeNs(Sensor sensor, uint64_t n) ORV_EXCLUDES(model_mutex_);
  // The sample number a source-made value encodes: see EncodeIndex.
  static Vec EncodeIndex(uint64_t n, int16_t z = 0);
  static uint64_t DecodeIndex(float x_raw, float y_raw);
  size_t FifoWords() ORV_EXCLUDES(model_mutex_);
  // Words the FIFO lost (full in FIFO mode, overwritten in continuous mode).
  uint64_t FifoLost() ORV_EXCLUDES(model_mutex_);
  uint64_t EdgesRaised() ORV_EXCLUDES(model_mutex_);
  // Edges scheduled and not yet raised: at most kMaxQueuedEdges (a board that never ticks the
  // chip, or a line nothing reads, loses the oldest, as a latched line merges them).
  static constexpr size_t kMaxQueuedEdges = 256;
  size_t QueuedEdges() ORV_EXCLUDES(model_mutex_);
  // The samples `sensor` made before its present rate: the number of its first at that rate.
  uint64_t RunBase(Sensor sensor) ORV_EXCLUDES(model_mutex_);
  // A sensor's period as the chip runs it now (0: off).
  uint64_t PeriodNs(Sensor sensor) ORV_EXCLUDES(model_mutex_);

  // ---- Bus side ----
  bool FramesI2c() const override { return true; }
  OrvErr I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) override ORV_EXCLUDES(model_mutex_);

 protected:
  explicit OrvSimStImu(const OrvSimStImuTraits& traits);

  // ---- What each chip tells ----
  // The period of `coefficient` steps of the oscillator (0: off).
  virtual uint64_t GridPeriodLocked(uint32_t coefficient) const ORV_REQUIRES(model_mutex_) = 0;
  // The periods the rate registers select now (0: off, or making no samples).
  virtual uint64_t AccelPeriodLocked() const ORV_REQUIRES(model_mutex_) = 0;
  virtual uint64_t GyroPeriodLocked() const ORV_REQUIRES(model_mutex_) = 0;
  virtual uint64_t TempPeriodLocked() const ORV_REQUIRES(model_mutex_) = 0;
  // Both rate codes as a configuration-change word holds them: gyroscope bits 7..4, accelerometer
  // bits 3..0.
  virtual uint8_t RateCodesLocked() const ORV_REQUIRES(model_mutex_) = 0;
  virtual uint16_t WatermarkLocked() const ORV_REQUIRES(model_mutex_) = 0;
  virtual bool TimestampsOnLocked() const ORV_REQUIRES(model_mutex_) = 0;
  virtual bool EventInterruptsOnLocked() const ORV_REQUIRES(model_mutex_) = 0;
  // One word of the sensor's range now, and the self test's sign (-1, 0 or 1).
  virtual double LsbLocked(Sensor sensor) const ORV_REQUIRES(model_mutex_) = 0;
  virtual int SelfTestSignLocked(Sensor sensor) const ORV_REQUIRES(model_mutex_) = 0;
  // The chip's registers after a software reset (the shared state is reset apart).
  virtual void ResetRegsLocked(OrvSimRegChip::Regs& regs) ORV_REQUIRES(model_mutex_) = 0;

  // Starts the sensors at the periods their registers select, from `now_ns`.
  void ApplyRatesLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  // Produces what came by `now_ns`: FIFO words and edges.
  void CatchUpLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  // A register a time-driven part uses: caught up with the clock before it takes `*field`.
  void KeepRegister(uint8_t reg, uint8_t* field);
  // A rate register: caught up, set, the rates applied and a configuration-change word added when
  // a rate code changed.
  void KeepRateRegister(uint8_t reg, uint8_t* field);
  uint32_t TicksLocked(uint64_t now_ns) const ORV_REQUIRES(model_mutex_);

  // Guards the model's state. Taken inside the base's register lock (by the hooks), never around
  // a call into the base.
  OrvMutex model_mutex_;
  const OrvSimStImuTraits traits_;
  double e_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t int1_ctrl_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t md1_cfg_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t tap_cfg0_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::array<uint8_t, 4> fifo_ctrl_ ORV_GUARDED_BY(model_mutex_) = {};

 private:
  struct Segment {
    OrvSimSampleClock clock;
    uint64_t end_count;  // the samples produced when it ended
  };

  void InstallHooks();
  // Starts `sensor` at `period_ns` (0: stops) from `now_ns`, on the grid.
  void RunLocked(Sensor sensor, uint64_t period_ns, uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  uint64_t TempFifoPeriodLocked() const ORV_REQUIRES(model_mutex_);
  Vec WordsLocked(Sensor sensor, uint64_t n) const ORV_REQUIRES(model_mutex_);
  bool BatchingLocked() const ORV_REQUIRES(model_mutex_) { return (fifo_ctrl_[3] & 0x07) != 0; }
  void PushWordLocked(const Word& word, uint64_t time_ns) ORV_REQUIRES(model_mutex_);
  void ConfigChangeLocked() ORV_REQUIRES(model_mutex_);
  void ScheduleEdgeLocked(uint64_t cause_ns) ORV_REQUIRES(model_mutex_);
  void ResetLocked(OrvSimRegChip::Regs& regs, uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  // When `sensor`'s next sample after `now_ns` comes; 0 while it is off.
  uint64_t NextSampleLocked(Sensor sensor, uint64_t now_ns) const ORV_REQUIRES(model_mutex_);
  // The next time Advance must stop at after `now_ns` (an edge or a routed cause), or 0.
  uint64_t NextStopLocked(uint64_t now_ns) const ORV_REQUIRES(model_mutex_);
  // Pops the edges due by `now_ns`.
  size_t TakeDueEdgesLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  void RaiseEdges(size_t edges);

  std::array<Source, 3> sources_ ORV_GUARDED_BY(model_mutex_);
  std::array<std::optional<Si>, 3> physical_ ORV_GUARDED_BY(model_mutex_);
  std::array<Vec, 2> self_test_offset_ ORV_GUARDED_BY(model_mutex_) = {};
  std::array<OrvSimSampleClock, 3> clocks_ ORV_GUARDED_BY(model_mutex_);
  std::array<std::vector<Segment>, 3> history_ ORV_GUARDED_BY(model_mutex_);
  // Samples the data registers gave (data is ready while fewer than produced).
  std::array<uint64_t, 3> read_ ORV_GUARDED_BY(model_mutex_) = {};
  uint64_t caught_up_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t wake_up_src_ ORV_GUARDED_BY(model_mutex_) = 0;
  // The time-slot counter and the time of its slot.
  uint64_t slot_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t slot_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::deque<Word> fifo_ ORV_GUARDED_BY(model_mutex_);
  size_t fifo_byte_ ORV_GUARDED_BY(model_mutex_) = 0;
  size_t capacity_ ORV_GUARDED_BY(model_mutex_);
  bool overflow_ ORV_GUARDED_BY(model_mutex_) = false;
  uint64_t fifo_lost_ ORV_GUARDED_BY(model_mutex_) = 0;
  OrvSimResetBusy reset_busy_ ORV_GUARDED_BY(model_mutex_);
  uint64_t tick_epoch_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t tick_offset_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t latency_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t jitter_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t status_read_delay_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::mt19937_64 rng_ ORV_GUARDED_BY(model_mutex_){1};
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> edges_ ORV_GUARDED_BY(model_mutex_);
  uint64_t edges_raised_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::function<void()> settle_ ORV_GUARDED_BY(model_mutex_);
  std::function<void()> step_settle_ ORV_GUARDED_BY(model_mutex_);
};

}  // namespace orv
