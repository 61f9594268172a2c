// A simulated BMI160 accelerometer and gyroscope on SPI: the chip identity, the power-mode command
// register with the status that follows each command after a settling time the test chooses, the
// range and interrupt registers as plain registers, the data and status registers of both
// sensors, and the FIFO in its header-less frame format (gyroscope then accelerometer words of the
// sensors FIFO_CONFIG_1 enables) with its fill level. A sensor in normal mode produces samples in
// time at the output data rate its CONF register sets (code n: 1.28 s / 2^(n-1)), from the moment
// it reached normal mode: its data registers hold the newest sample (data ready until it was read)
// and the FIFO takes every one. Sample n of a sensor is what its source says for n (the test sets a
// sequence or a fixed vector), or a physical value the test set, in the range the RANGE register
// selects. The chip checks the spacing between writes that its power modes ask for: a write sooner
// than that after the last one is marked too_soon in the transaction log.
//
// SPI framing: the first byte of a transfer is the register, with bit 7 set for a read; a read
// answers a dummy byte and then the registers from there on (FIFO_DATA does not advance, so a
// burst from it reads FIFO bytes), a write stores the bytes after the register from there on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_sample_clock.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up and inspection from the test.
class OrvSimBmi160 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegChipId = 0x00;
  static constexpr uint8_t kRegPmuStatus = 0x03;
  static constexpr uint8_t kRegDataGyr = 0x0C;
  static constexpr uint8_t kRegDataAcc = 0x12;
  static constexpr uint8_t kRegStatus = 0x1B;
  static constexpr uint8_t kRegFifoLength = 0x22;
  static constexpr uint8_t kRegFifoData = 0x24;
  static constexpr uint8_t kRegAccConf = 0x40;
  static constexpr uint8_t kRegAccRange = 0x41;
  static constexpr uint8_t kRegGyrConf = 0x42;
  static constexpr uint8_t kRegGyrRange = 0x43;
  static constexpr uint8_t kRegFifoConfig0 = 0x46;
  static constexpr uint8_t kRegFifoConfig1 = 0x47;
  static constexpr uint8_t kRegIntEn1 = 0x51;
  static constexpr uint8_t kRegIntOutCtrl = 0x53;
  static constexpr uint8_t kRegIntMap1 = 0x56;
  static constexpr uint8_t kRegCmd = 0x7E;
  static constexpr uint8_t kChipId = 0xD1;

  static constexpr uint8_t kCmdFifoFlush = 0xB0;
  static constexpr uint8_t kFifoGyr = 0x80;  // FIFO_CONFIG_1: gyroscope words in the frames
  static constexpr uint8_t kFifoAcc = 0x40;  // FIFO_CONFIG_1: accelerometer words in the frames
  static constexpr size_t kFifoSize = 1024;  // bytes
  static constexpr size_t kWordsSize = 6;    // one sensor's x, y, z
  // Output data rate code n runs at kOdrBaseNs / 2^(n-1).
  static constexpr uint64_t kOdrBaseNs = 1'280'000'000;
  static constexpr uint8_t kResetConf = 0x28;
  static constexpr uint8_t kResetAccRange = 0x03;
  static constexpr uint8_t kResetGyrRange = 0x00;

  // Power modes as PMU_STATUS shows them: the accelerometer 0 suspend, 1 normal, 2 low power;
  // the gyroscope 0 suspend, 1 normal, 3 fast start-up.
  enum Sensor : size_t { kAcc = 0, kGyr = 1 };
  static constexpr uint64_t kNever = UINT64_MAX;
  // Write spacing: in suspend and low-power modes, and once a sensor runs in normal mode.
  static constexpr uint64_t kSlowSpacingNs = 450'000;
  static constexpr uint64_t kFastSpacingNs = 2'000;

  using Vec = std::array<int16_t, 3>;
  // The n-th sample of a sensor, in the chip's words (n counts the samples the sensor produced).
  using Source = std::function<Vec(uint64_t n)>;
  // A physical value: m/s^2 for the accelerometer, rad/s for the gyroscope.
  using Si = std::array<double, 3>;

  // Settling: the accelerometer 3 ms, the gyroscope 55 ms, both inside the driver's time-outs.
  explicit OrvSimBmi160(uint8_t id = kChipId);

  // ---- Set-up ----
  // How long after a power-mode command of `sensor` its status shows the new mode; kNever: never.
  void SetSettleNs(Sensor sensor, uint64_t ns) ORV_EXCLUDES(model_mutex_);
  void SetSource(Sensor sensor, Source source) ORV_EXCLUDES(model_mutex_);
  void SetVector(Sensor sensor, Vec v) {
    SetSource(sensor, [v](uint64_t) { return v; });
  }
  // Every sample from now on measures `value`, in words of the range set when it is taken
  // (clamped to the words' range).
  void SetPhysical(Sensor sensor, Si value) ORV_EXCLUDES(model_mutex_);
  // The value one word stands for in a RANGE register code: an unknown code is the reset range.
  static double WordValue(Sensor sensor, uint8_t range_code);

  // ---- Inspection ----
  // The mode the status shows now.
  uint8_t Mode(Sensor sensor) ORV_EXCLUDES(model_mutex_);
  // Samples the sensor produced so far.
  uint64_t Produced(Sensor sensor) ORV_EXCLUDES(model_mutex_);
  size_t FifoBytes() ORV_EXCLUDES(model_mutex_);
  // Frames dropped because the FIFO was full.
  uint64_t OverflowFrames() ORV_EXCLUDES(model_mutex_);
  // The log's writes marked too_soon.
  size_t TooSoonWrites();

  // ---- Bus side ----
  // One SPI transfer of `len` full-duplex bytes; `rx` may be null. A faulted transaction (the
  // base's FailTransferAfter or SetSilent) changes nothing and answers zeros.
  bool FramesSpi() const override { return true; }
  OrvErr SpiTransfer(const uint8_t* tx, uint8_t* rx, size_t len) override ORV_EXCLUDES(model_mutex_);

 private:
  struct Power {
    uint8_t mode = 0;
    uint8_t pending = 0;
    uint64_t settle_at_ns = kNever;  // kNever: nothing pending
    uint64_t settle_ns = 0;
  };

  // Moves each sensor to its pending mode once its settling time has passed, and the FIFO on to
  // `now_ns`.
  void SettleLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  void CommandLocked(uint8_t cmd, uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  // Each sensor produces at its CONF rate while in normal mode, from `at_ns` on; the FIFO has
  // taken what came before.
  void RestartLocked(uint64_t at_ns) ORV_REQUIRES(model_mutex_);
  // Appends the frames of the samples produced by `now_ns`; the oldest whole frames go when the
  // FIFO is full.
  void FillFifoLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  // The sensors whose words the frames carry: enabled by FIFO_CONFIG_1 and in normal mode.
  bool FeedsFifoLocked(Sensor sensor) const ORV_REQUIRES(model_mutex_);
  uint64_t SpacingLocked() const ORV_REQUIRES(model_mutex_);
  void WordsLocked(Sensor sensor, uint64_t n, uint8_t* out) ORV_REQUIRES(model_mutex_);
  uint8_t StatusLocked(uint64_t now_ns) const ORV_REQUIRES(model_mutex_);

  // Guards the model's state below. Taken inside the base's register lock (by the hooks), never
  // around a call into the base.
  OrvMutex model_mutex_;
  std::array<Power, 2> power_ ORV_GUARDED_BY(model_mutex_);
  std::array<Source, 2> source_ ORV_GUARDED_BY(model_mutex_);
  std::array<std::optional<Si>, 2> physical_ ORV_GUARDED_BY(model_mutex_);
  std::array<OrvSimSampleClock, 2> samples_ ORV_GUARDED_BY(model_mutex_);
  // Samples the data registers gave so far; data is ready while fewer than produced.
  std::array<uint64_t, 2> read_ ORV_GUARDED_BY(model_mutex_) = {};
  // The next sample of each sensor the FIFO takes.
  std::array<uint64_t, 2> fifo_next_ ORV_GUARDED_BY(model_mutex_) = {};
  // CONF and RANGE of each sensor and FIFO_CONFIG_1, as last written (kept by their hooks, so
  // that the time-driven parts need no register read).
  std::array<uint8_t, 2> conf_ ORV_GUARDED_BY(model_mutex_) = {};
  std::array<uint8_t, 2> range_ ORV_GUARDED_BY(model_mutex_) = {};
  uint8_t fifo_config1_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::deque<uint8_t> fifo_ ORV_GUARDED_BY(model_mutex_);
  uint64_t overflow_frames_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool wrote_ ORV_GUARDED_BY(model_mutex_) = false;
  uint64_t last_write_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
};

}  // namespace orv
